# frozen_string_literal: true

# The built program's tray menu, read and clicked as a dbusmenu host does: the stand-in
# watcher of tests/gtk/tray_peers.cc on the session bus with_display.sh gives, the demo
# server answering the sessions poll from a file the test rewrites.
require_relative "e2e_helper"

class TrayTest < Minitest::Test
  PEERS = ENV.fetch("TARNWICK_TRAY_PEERS") { abort "TARNWICK_TRAY_PEERS must name the built tarnwick_tray_peers" }

  def setup
    @desktop = E2E::Desktop.new
    @sessions = File.join(@desktop.root, "sessions.json")
    write_sessions([])
    @peers_log = File.join(@desktop.root, "peers.txt")
    @peers_in, writer = IO.pipe
    @peers = Process.spawn(PEERS, in: @peers_in, out: @peers_log, err: "#{@peers_log}.err")
    @peers_out = writer
    E2E.wait_for("the stand-ins to take their names") { peer_lines.include?("ready") }
  end

  def teardown
    @desktop.cleanup
    Process.kill("KILL", @peers) rescue nil
    Process.wait(@peers) rescue nil
  end

  def peer_lines = File.exist?(@peers_log) ? File.readlines(@peers_log, chomp: true) : []

  # [revision, rows] of each menu the host read, in order.
  def menus
    peer_lines.grep(/\Amenu /).map do |line|
      _, revision, rows = line.split(" ", 3)
      [revision.to_i, rows.to_s.split(" | ")]
    end
  end

  def write_sessions(list)
    File.write("#{@sessions}.new", JSON.generate("sessions" => list))
    File.rename("#{@sessions}.new", @sessions)
  end

  def waiting(id, provider, title)
    { "state" => "permission", "provider" => provider, "activity_at" => "2020-01-01T00:00:00Z",
      "approval" => { "id" => id, "summary" => "Run the tests" },
      "ticket" => { "id" => "T-#{id}", "title" => title } }
  end

  # Polls run every 3 seconds; the deadline only bounds a failing test.
  def wait_for_menu(rows)
    E2E.wait_for("the menu #{rows.inspect} (menus: #{menus.inspect}, stderr: #{@desktop.stderr[-1500..]})", timeout: 60) do
      menus.reverse.find { |(_, seen)| seen == rows }
    end
  end

  def test_the_menu_follows_the_waiting_agents_and_quit_ends_the_program
    @desktop.start("TARNWICK_DEMO_SESSIONS" => @sessions)
    idle = ["Open Tarnwick", "Show Agents", "-", "Quit Tarnwick"]
    first, = wait_for_menu(idle)

    write_sessions([waiting(11, "claude", "Fix the build"), waiting(12, "codex", "Ship it")])
    both = ["Open Tarnwick", "Show Agents", "Claude Code \u00B7 Fix the build", "Codex \u00B7 Ship it", "-", "Quit Tarnwick"]
    second, = wait_for_menu(both)
    assert_operator second, :>, first

    write_sessions([waiting(12, "codex", "Ship it")])
    third, = wait_for_menu(["Open Tarnwick", "Show Agents", "Codex \u00B7 Ship it", "-", "Quit Tarnwick"])
    assert_operator third, :>, second
    # A new revision only for a new menu: polls that changed nothing told the host nothing.
    assert_equal menus.map(&:first).uniq, menus.map(&:first)

    assert_equal 1, @desktop.server_pids.size
    @peers_out.puts("click Quit Tarnwick")
    @peers_out.flush
    E2E.wait_for("the click to be answered") { peer_lines.include?("clicked Quit Tarnwick") }
    status = @desktop.wait_exit
    assert status.success?, "Tarnwick ended with #{status.inspect}: #{@desktop.stderr}"
    # Quit as the main menu's Quit: the server child is stopped first, the run mark goes.
    E2E.wait_for("the server child to stop") { @desktop.server_pids.none? { |pid| E2E.alive?(pid) } }
    refute File.exist?(@desktop.run_mark)
  end
end
