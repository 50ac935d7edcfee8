# frozen_string_literal: true

# The built tarnwick-doctor, run under tests/gtk/with_display.sh (a display and a session
# bus of its own), with --json parsed: what it says about the port, the data folder and
# PATH as they are set up here, and that it never sends the access token anywhere.

require_relative "../e2e/e2e_helper"

class DoctorRunTest < Minitest::Test
  DOCTOR = File.join(E2E::APP, "Contents", "MacOS", "tarnwick-doctor")
  TOOL = File.join(E2E::APP, "Contents", "Resources", "bin", "tarnwick")
  NAMES = %w[display renderer sandbox tray notifications service_manager bundle data_folder port shim].freeze

  def setup
    @root = Dir.mktmpdir("tarnwick-doctor-")
    @home = File.join(@root, "home")
    @port = E2E.free_port
    @pids = []
    @listener = nil
  end

  def teardown
    @pids.each do |pid|
      Process.kill("TERM", pid) rescue nil
      Process.wait(pid) rescue nil
    end
    @listener&.close
    FileUtils.rm_rf(@root)
  end

  def env(extra = {})
    base = ENV.keys.grep(/\ATARNWICK_/).to_h { |key| [key, nil] }
    base.merge("HOME" => File.join(@root, "user"), "TARNWICK_HOME" => @home, "TARNWICK_PORT" => @port.to_s,
               "PATH" => "/usr/bin:/bin").merge(extra)
  end

  # Runs the doctor; gives its report and exit status.
  def doctor(extra = {})
    out = IO.popen(env(extra), [DOCTOR, "--json"], &:read)
    report = JSON.parse(out)
    assert_equal NAMES, report.keys
    report.each_value do |line|
      assert_equal %w[ok detail], line.keys
      assert_includes [true, false], line["ok"]
      assert_kind_of String, line["detail"]
    end
    [report, $?.exitstatus]
  end

  def write_token(text, mode)
    FileUtils.mkdir_p(@home, mode: 0o700)
    path = File.join(@home, "token")
    File.write(path, "#{text}\n")
    File.chmod(mode, path)
  end

  def test_fresh_desktop_is_fine_where_it_counts
    report, status = doctor
    assert_equal 0, status, report.inspect
    %w[display bundle data_folder port].each { |name| assert report[name]["ok"], "#{name}: #{report[name]}" }
    assert_match(/\AX11 display :\d+\z/, report["display"]["detail"])
    assert_match(/hardware acceleration: (never|WebKit's default)\z/, report["renderer"]["detail"])
    # Where bubblewrap cannot run at all (a chroot whose root is no mount point, a container
    # without namespaces) the doctor says the page process runs unconfined, as it will.
    if system("/usr/bin/bwrap", "--die-with-parent", "--unshare-pid", "--unshare-uts",
              "--ro-bind", "/", "/", "/bin/true", out: File::NULL, err: File::NULL)
      assert_equal({ "ok" => true, "detail" => "confined; shares the X display; a Wayland session keeps it apart" },
                   report["sandbox"])
    else
      refute report["sandbox"]["ok"]
      assert_match(/\Athe page process runs unconfined/, report["sandbox"]["detail"])
    end
    off, = doctor("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS" => "1")
    refute off["sandbox"]["ok"]
    assert_match(/\Athe page process runs unconfined: WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS is set/,
                 off["sandbox"]["detail"])
    assert_equal "port #{@port} is free; Tarnwick starts its server there", report["port"]["detail"]
    assert_match(/does not exist yet/, report["data_folder"]["detail"])
    refute Dir.exist?(@home), "the doctor changes nothing"
  end

  def test_own_server_is_recognised_by_its_proof
    FileUtils.mkdir_p(@home)
    @pids << Process.spawn(env, TOOL, "serve", "--port", @port.to_s, out: File::NULL, err: File::NULL)
    E2E.wait_for("the server to listen") do
      File.size?(File.join(@home, "token")) && (TCPSocket.new("127.0.0.1", @port).close || true)
    rescue SystemCallError
      false
    end
    report, status = doctor
    assert_equal 0, status, report.inspect
    plist = File.read(File.join(E2E::APP, "Contents", "Info.plist"))
    version = plist[%r{<key>CFBundleShortVersionString</key>\s*<string>([^<]*)</string>}, 1]
    assert_equal "Tarnwick's own server answers on port #{@port}, version #{version}, run by you",
                 report["port"]["detail"]
  end

  def test_foreign_listener_fails_the_port_and_never_sees_the_token
    @listener = E2E::ForeignListener.new
    @port = @listener.port
    token = "feedfacefeedfacefeedfacefeedface"
    write_token(token, 0o600)
    report, status = doctor
    assert_equal 1, status
    refute report["port"]["ok"]
    assert_match(/something else is listening on port #{@port}/, report["port"]["detail"])
    refute_empty @listener.requests
    @listener.requests.each do |request|
      assert_match(%r{\AGET /api/health HTTP/1\.0\r\n}, request)
      refute_includes request, token
    end
  end

  def test_token_readable_by_others_fails_the_data_folder
    write_token("0123456789abcdef0123456789abcdef", 0o644)
    report, status = doctor
    assert_equal 1, status
    refute report["data_folder"]["ok"]
    assert_match(/token mode 0644; others can read the access token/, report["data_folder"]["detail"])
  end

  def test_shim_is_fine_when_path_finds_tarnwick
    bin = File.join(@root, "bin")
    FileUtils.mkdir_p(bin)
    File.write(File.join(bin, "tarnwick"), "#!/bin/sh\n")
    File.chmod(0o755, File.join(bin, "tarnwick"))
    report, = doctor("PATH" => "/usr/bin:#{bin}")
    assert report["shim"]["ok"], report["shim"].inspect
    assert_equal "tarnwick on PATH: #{bin}/tarnwick", report["shim"]["detail"]
  end

  def bus_call(method, *args)
    IO.popen(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
              "org.freedesktop.DBus.#{method}", *args], err: File::NULL, &:read)
  end

  # The names the doctor asks about stay without an owner, even where the bus could start a
  # service for one (Debian's dunst and systemd install such activation files).
  def test_no_service_is_started_on_the_bus
    names = %w[org.freedesktop.Notifications org.freedesktop.systemd1 org.kde.StatusNotifierWatcher]
    names.each { |name| refute_includes bus_call("NameHasOwner", "string:#{name}"), "boolean true", name }
    report, = doctor
    refute report["notifications"]["ok"]
    refute report["service_manager"]["ok"]
    names.each do |name|
      refute_includes bus_call("NameHasOwner", "string:#{name}"), "boolean true", "#{name} was started"
    end
  end

  def test_without_a_display_the_exit_status_says_so
    report, status = doctor("DISPLAY" => nil, "WAYLAND_DISPLAY" => nil)
    assert_equal 1, status
    refute report["display"]["ok"]
  end

  def test_help_and_version_answer_on_standard_output
    require "open3"
    plist = File.read(File.join(E2E::APP, "Contents", "Info.plist"))
    version = plist[%r{<key>CFBundleShortVersionString</key>\s*<string>([^<]*)</string>}, 1]
    [
      [["--help"], 0, /\AUsage: tarnwick-doctor \[--json\]\n/, ""],
      [["--version"], 0, /\Atarnwick-doctor #{Regexp.escape(version)}\n\z/, ""],
      [["--bogus"], 2, /\A\z/, /unknown option "--bogus".*Usage: tarnwick-doctor/m],
    ].each do |args, status, out, err|
      stdout, stderr, result = Open3.capture3(env, DOCTOR, *args)
      assert_equal status, result.exitstatus, args.inspect
      assert_match out, stdout, args.inspect
      err.is_a?(Regexp) ? assert_match(err, stderr, args.inspect) : assert_equal(err, stderr, args.inspect)
    end
  end
end
