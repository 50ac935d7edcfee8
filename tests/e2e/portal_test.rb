# frozen_string_literal: true

# The panels of the built program against the desktop they run on: with Debian's real
# xdg-desktop-portal and its GTK backend on the session bus, the folder panel is the
# portal's (its window belongs to the backend's process, parented to Tarnwick's window);
# on a bus where no portal can start, it is GTK's own dialog in Tarnwick's process. Each
# test cancels the panel it finds, and the page gets no folder.
#
#   TARNWICK_APP=<build>/Tarnwick.app tests/gtk/with_display.sh ruby tests/e2e/portal_test.rb [-n /name/]

require_relative "e2e_helper"

# Without the portal installed (scripts/deps.sh installs it) there is nothing to test
# against: ctest reports the test skipped.
missing = ["/usr/libexec/xdg-desktop-portal", "/usr/libexec/xdg-desktop-portal-gtk"].reject { |p| File.executable?(p) }
unless missing.empty?
  warn "SKIP: #{missing.join(' and ')} not installed (xdg-desktop-portal, xdg-desktop-portal-gtk)"
  exit!(77)
end

class PortalTest < Minitest::Test
  include E2E::DesktopRuns

  BARE_BUS = File.expand_path("../gtk/bare_session_bus.conf", __dir__)
  STANDARD_BUS = "/usr/share/dbus-1/session.conf"
  PORTAL = "/usr/libexec/xdg-desktop-portal"
  BACKEND = "/usr/libexec/xdg-desktop-portal-gtk"
  TITLE = "Choose a Folder"

  # A session bus of the test's own, started with the run's environment and the display,
  # so whatever it activates (the portal and its backend) draws there and reads the run's
  # folders; everything it started is ended with it.
  class Bus
    attr_reader :address

    def initialize(run, config)
      runtime = File.join(run.root, "runtime")
      FileUtils.mkdir_p(runtime)
      File.chmod(0o700, runtime)
      @env = run.env("XDG_RUNTIME_DIR" => runtime, "XDG_CURRENT_DESKTOP" => "GNOME", "DBUS_SESSION_BUS_ADDRESS" => nil)
      reader, writer = IO.pipe
      @pid = Process.spawn(@env, "dbus-daemon", "--config-file=#{config}", "--nofork", "--nopidfile",
                           "--print-address=#{writer.fileno}", writer => writer, out: File::NULL, err: File::NULL)
      writer.close
      @address = reader.gets&.strip
      reader.close
      raise Minitest::Assertion, "dbus-daemon did not start" if @address.to_s.empty?
    end

    def env = @env.merge("DBUS_SESSION_BUS_ADDRESS" => @address)

    # Processes the bus started for a name (they carry its address as their starter's).
    def activated
      E2E.pids_with_env("DBUS_STARTER_ADDRESS", @address)
    end

    def stop
      activated.each { |pid| Process.kill("KILL", pid) rescue nil }
      Process.kill("TERM", @pid) rescue nil
      Process.wait(@pid) rescue nil
    end
  end

  def setup
    super
    @buses = []
    @monitors = []
  end

  def teardown
    @monitors.each do |pid|
      Process.kill("KILL", pid) rescue nil
      Process.wait(pid) rescue nil
    end
    @buses.each(&:stop)
    super
  end

  def bus(run, config)
    b = Bus.new(run, config)
    @buses << b
    b
  end

  # The file chooser calls the portal makes to its backend, as dbus-monitor prints them.
  def monitor(bus, run)
    out = File.join(run.root, "monitor.txt")
    pid = Process.spawn(bus.env, "dbus-monitor", "--address", bus.address,
                        "type='method_call',interface='org.freedesktop.impl.portal.FileChooser'",
                        out: out, err: File::NULL)
    @monitors << pid
    # It prints its own name's arrival once it listens.
    E2E.wait_for("dbus-monitor to listen") { File.size?(out) }
    out
  end

  def xdotool(*args) = IO.popen(["xdotool", *args], err: File::NULL, &:read)

  # The visible windows titled `title`, with the process each belongs to.
  def windows(title)
    xdotool("search", "--onlyvisible", "--name", "^#{title}$").split.map do |id|
      [id, xdotool("getwindowpid", id).to_i]
    end
  end

  def exe(pid) = File.readlink("/proc/#{pid}/exe") rescue ""

  # Escape on the focused panel is its Cancel.
  def cancel(window)
    xdotool("windowfocus", "--sync", window)
    xdotool("key", "--clearmodifiers", "Escape")
  end

  FOLDER = "return JSON.stringify({ folder: (await tarnwickDesktop.chooseFolder()) ?? null });"

  def test_with_a_portal_the_folder_panel_is_the_desktops_own
    run = desktop
    b = bus(run, STANDARD_BUS)
    calls = monitor(b, run)
    run.start(b.env.merge("TARNWICK_EVAL_JS" => FOLDER))

    E2E.wait_for("the backend's OpenFile", timeout: 60) { File.read(calls).include?("member=OpenFile") }
    window, owner = E2E.wait_for("the portal's panel", timeout: 60) { windows(TITLE).first }
    assert_equal BACKEND, exe(owner), "the panel belongs to the portal's backend"
    refute_equal run.pid, owner
    assert(b.activated.any? { |pid| exe(pid) == PORTAL }, "the bus started the portal for Tarnwick")
    # Parented to Tarnwick's window, and asked for folders.
    text = File.read(calls)
    assert_match(/string "x11:[0-9a-f]+"/, text)
    assert_match(/string "directory"\s+variant\s+boolean true/, text)
    assert_empty windows(TITLE).select { |_, pid| pid == run.pid }, "Tarnwick drew no panel of its own"

    cancel(window)
    assert_equal({ "folder" => nil }, JSON.parse(run.wait_for_eval))
    run.signal("TERM")
    assert_equal 0, run.wait_exit.exitstatus
  end

  def test_without_a_portal_the_folder_panel_is_gtks_own_dialog
    run = desktop
    b = bus(run, BARE_BUS)
    run.start(b.env.merge("TARNWICK_EVAL_JS" => FOLDER))

    window, owner = begin
      E2E.wait_for("Tarnwick's own panel", timeout: 90) { windows(TITLE).first }
    rescue Minitest::Assertion => e
      shown = xdotool("search", "--onlyvisible", "--name", ".").split.map { |id| xdotool("getwindowname", id).strip }
      raise e, "#{e.message}; windows shown: #{shown.inspect}; stderr: #{run.stderr[-2000..] || run.stderr}"
    end
    assert_equal run.pid, owner
    assert_empty b.activated

    cancel(window)
    assert_equal({ "folder" => nil }, JSON.parse(run.wait_for_eval))
    run.signal("TERM")
    assert_equal 0, run.wait_exit.exitstatus
  end
end
