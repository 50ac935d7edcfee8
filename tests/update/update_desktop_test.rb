# frozen_string_literal: true

# The swap with real desktop instances (run under with_display.sh): the 0.1.0 window quits,
# the helper it started swaps the bundles and starts 0.2.0, and lets the old bundle go only
# once 0.2.0 has shown its server page.

require_relative "update_helper"

class UpdateDesktopTest < Minitest::Test
  def setup
    @f = UpdateE2E::Fixture.new(display: true)
    @f.env["TARNWICK_PORT"] = TCPServer.open("127.0.0.1", 0) { |s| s.addr[1] }.to_s
  end

  def teardown
    @f.close
  end

  def shown = File.exist?(@f.state_file("update-shown")) && File.read(@f.state_file("update-shown"))

  def test_the_new_version_replaces_the_old_once_it_has_shown_its_page
    @f.publish
    executable = File.join(@f.installed, "Contents", "MacOS", "Tarnwick")
    old = spawn(@f.env, executable, %i[out err] => File::NULL)
    UpdateE2E.wait_for("0.1.0 to show its page", timeout: 90) { shown == "0.1.0" }

    # What Install and Relaunch does: prepare, start the finishing helper, then quit.
    work = @f.prepare
    finish_out = File.join(@f.dir, "finish.log")
    finisher = spawn(@f.env, File.join(@f.installed, UpdateE2E::HELPER), "finish", work, "--pid", old.to_s,
                     %i[out err] => finish_out)
    # The old instance is left unreaped until the helper is done: a parent that never
    # collects it must not hold the swap up.
    Process.kill("TERM", old)
    _, finished = Process.wait2(finisher)
    assert finished.success?, "the swap: #{finished.inspect}: #{File.read(finish_out)}"
    _, quit = Process.wait2(old)
    assert_equal 0, quit.exitstatus, "0.1.0 quits in order: #{quit.inspect}"

    # The mark carries the version the new instance runs as, the one its About panel shows.
    assert_equal "0.2.0", shown
    assert_includes File.read(File.join(@f.installed, "Contents", "Info.plist")), "<string>0.2.0</string>"
    assert_empty @f.leftovers
    refute File.exist?(@f.state_file("update-failed"))
  end
end
