# frozen_string_literal: true

# The built desktop program when its web process dies for real: killed once, the window
# gets a new web process for the page it showed; killed again within the minute, another
# one for the status page; the program itself stays up and still quits in order.
#
#   TARNWICK_APP=<build>/Tarnwick.app tests/gtk/with_display.sh ruby tests/e2e/web_process_loss_test.rb

require_relative "e2e_helper"

class WebProcessLossTest < Minitest::Test
  def setup
    @run = E2E::Desktop.new
  end

  def teardown
    @run.cleanup
  end

  def parent_of(pid)
    File.read("/proc/#{pid}/stat").split(") ").last.split(" ")[1].to_i
  rescue SystemCallError
    0
  end

  # The web processes below the program in the process tree. The kernel keeps 15
  # characters of a command's name.
  def web_processes
    Dir.glob("/proc/[0-9]*").filter_map do |dir|
      pid = File.basename(dir).to_i
      next unless (File.read(File.join(dir, "comm")).strip rescue "") == "WebKitWebProces"
      next unless E2E.alive?(pid)

      ancestor = pid
      ancestor = parent_of(ancestor) while ancestor > 1 && ancestor != @run.pid
      pid if ancestor == @run.pid
    end
  end

  def threads(pid)
    File.read("/proc/#{pid}/status")[/^Threads:\s*(\d+)/, 1].to_i
  rescue SystemCallError
    0
  end

  # Web processes that have started their engine's threads. One killed while it is still
  # being launched takes WebKit's UI process down with it (it aborts when the child dies
  # before reporting in), which is not the loss this test is about.
  def running_web_processes
    web_processes.select { |pid| threads(pid) >= 8 }
  end

  def kill_and_await_another(previous)
    previous.each { |pid| Process.kill("KILL", pid) }
    E2E.wait_for("a new web process after killing #{previous.inspect}") do
      assert E2E.alive?(@run.pid), "Tarnwick itself must survive its web process:\n#{@run.stderr}"
      now = running_web_processes
      now unless now.empty? || !(now & previous).empty?
    end
  end

  def test_killed_web_process_is_replaced_twice_and_the_program_stays_up
    @run.start("TARNWICK_EVAL_JS" => "return location.origin")
    assert_equal "http://127.0.0.1:#{@run.port}", @run.wait_for_eval

    first = E2E.wait_for("the web process") { running_web_processes.then { |p| p unless p.empty? } }
    second = kill_and_await_another(first)
    # Well within the minute, so this loss ends on the status page.
    kill_and_await_another(second)

    refute @run.exited?, "Tarnwick must keep running"
    @run.signal("TERM")
    status = @run.wait_exit
    assert status.exited? && status.exitstatus.zero?, "an orderly quit: #{status.inspect}"
    assert_empty @run.crash_files, "a lost web process is no crash of the program"
  end
end
