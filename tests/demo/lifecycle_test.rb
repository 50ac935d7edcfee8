# frozen_string_literal: true

require_relative "test_helper"
require File.join(DemoSupport::DEMO, "app", "rails", "config", "boot")

# How a server run ends, and the switches that make it misbehave for the desktop's tests.
class LifecycleTest < Minitest::Test
  include DemoSupport::Fixtures
  parallelize_me!

  def test_sigterm_ends_the_server_with_status_zero
    s = serving
    s.signal("TERM")
    assert_equal 0, s.wait_exit.exitstatus
    refute s.healthy?
  end

  def test_the_server_leaves_when_the_process_that_started_it_is_gone
    parent = Process.spawn("sleep", "60", pgroup: true)
    begin
      s = serving(env: { "TARNWICK_PARENT_PID" => parent.to_s })
      assert_equal "200", s.get("/api/health").code
      refute s.exited?
    ensure
      Process.kill("KILL", parent)
      Process.wait(parent)
    end
    assert_equal 0, s.wait_exit.exitstatus
  end

  def test_only_a_plain_positive_pid_is_watched
    {
      "4242" => 4242, "1" => 1, "0" => nil, "-1" => nil, "-4242" => nil, "abc" => nil, "12abc" => nil,
      " 12" => nil, "12\n" => nil, "" => nil, nil => nil, "+12" => nil, "99999999999" => nil
    }.each do |text, pid|
      parsed = Tarnwick::ParentWatch.parse(text)
      pid ? assert_equal(pid, parsed, text.inspect) : assert_nil(parsed, text.inspect)
    end
  end

  def test_a_process_counts_as_gone_only_once_it_has_been_reaped
    child = Process.spawn("sleep", "60")
    watch = Tarnwick::ParentWatch.new(child)
    refute watch.gone?
    Process.kill("KILL", child)
    Process.wait(child)
    assert watch.gone?
    refute Tarnwick::ParentWatch.new(1).gone?, "init is always there, whoever owns it"
  end

  def test_a_parent_pid_that_is_not_a_pid_is_ignored
    s = serving(env: { "TARNWICK_PARENT_PID" => "-1" })
    assert_equal "200", s.get("/api/version").code
  end

  def test_exit_after_ends_with_the_status_asked_for_before_or_after_listening
    at_once = server(home: home("at-once"), env: { "TARNWICK_DEMO_EXIT_AFTER" => "0", "TARNWICK_DEMO_EXIT_STATUS" => "3" }).start
    later = server(home: home("later"), env: { "TARNWICK_DEMO_EXIT_AFTER" => "2", "TARNWICK_DEMO_EXIT_STATUS" => "3" }).start

    assert_equal 3, at_once.wait_exit.exitstatus
    refute File.exist?(at_once.token_path), "it left before listening"

    later.wait_until_serving
    assert_equal 3, later.wait_exit.exitstatus
  end

  def test_never_answer_accepts_and_stays_silent_until_stopped
    s = server(env: { "TARNWICK_DEMO_NEVER_ANSWER" => "1" }).start
    s.wait_for_token
    socket = Socket.tcp("127.0.0.1", s.port, connect_timeout: 2)
    socket.write("GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    assert_nil IO.select([socket], nil, nil, 0.5), "no byte of an answer comes back"
    s.signal("TERM")
    assert_equal 0, s.wait_exit.exitstatus, "a stalled request does not hold up SIGTERM"
  ensure
    socket&.close
  end

  def test_ignore_term_keeps_serving_through_sigterm
    s = serving(env: { "TARNWICK_DEMO_IGNORE_TERM" => "1" })
    assert ignores_term?(s.pid)
    s.signal("TERM")
    assert_equal "200", s.get("/api/health").code
    refute s.exited?
    s.signal("KILL")
    s.wait_exit

    plain = serving(home: home("plain"))
    refute ignores_term?(plain.pid), "a default run handles SIGTERM"
  end

  def test_no_instance_leaves_the_proof_out
    s = serving(env: { "TARNWICK_DEMO_NO_INSTANCE" => "1" })
    assert_equal({ "version" => DemoSupport::VERSION }, JSON.parse(s.get("/api/health").body))
  end

  def test_start_delay_holds_back_listening_and_sigterm_still_ends_it
    s = server(env: { "TARNWICK_DEMO_START_DELAY" => "30" }).start
    DemoSupport.wait_for("the waiting line") { s.stdout.include?("before listening") }
    refute s.healthy?
    refute File.exist?(s.token_path)
    s.signal("TERM")
    assert_equal 0, s.wait_exit.exitstatus
  end

  private

  SIGTERM_BIT = 1 << (Signal.list.fetch("TERM") - 1)

  def ignores_term?(pid)
    mask = File.read("/proc/#{pid}/status")[/^SigIgn:\s*(\h+)/, 1].to_i(16)
    (mask & SIGTERM_BIT) != 0
  end
end
