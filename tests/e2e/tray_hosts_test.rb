# frozen_string_literal: true

# The built program under the real desktop shells that host tray items: GNOME Shell 43 with
# Debian's AppIndicator extension, and KDE Plasma 5.27, each headless on Wayland with private
# buses of its own. The shells are large; scripts/tray-hosts.sh installs them, and a test
# whose shell is missing reports itself skipped.
require_relative "e2e_helper"
require "open3"

module TrayHosts
  def self.which(program) = ENV.fetch("PATH", "").split(":").map { |d| File.join(d, program) }.find { |f| File.executable?(f) }

  # A private bus: the session bus, or (with `config`) a system bus of our own.
  class Bus
    attr_reader :address

    def initialize(dir, name, env, config: nil)
      args = config ? ["--config-file=#{config}"] : ["--session"]
      reader, writer = IO.pipe
      @pid = Process.spawn(env, "dbus-daemon", "--nofork", "--print-address=#{writer.fileno}", *args,
                           writer.fileno => writer, out: File::NULL, err: File.join(dir, "#{name}-bus.err"))
      writer.close
      @address = reader.gets&.strip
      reader.close
      raise Minitest::Assertion, "the #{name} bus did not start" unless @address
    end

    def stop
      Process.kill("KILL", @pid) rescue nil
      Process.wait(@pid) rescue nil
    end
  end

  # What every shell needs: a home, a runtime folder and the buses.
  class Session
    attr_reader :dir, :env

    def initialize(desktop_env)
      @dir = Dir.mktmpdir("tarnwick-host-")
      @runtime = File.join(@dir, "run")
      FileUtils.mkdir_p([@runtime, File.join(@dir, "home")])
      File.chmod(0o700, @runtime)
      @env = { "HOME" => File.join(@dir, "home"), "XDG_RUNTIME_DIR" => @runtime,
               "XDG_CONFIG_HOME" => File.join(@dir, "home", ".config"),
               "XDG_DATA_HOME" => File.join(@dir, "home", ".local", "share"),
               "XDG_CACHE_HOME" => File.join(@dir, "home", ".cache"),
               "DISPLAY" => nil, "GDK_BACKEND" => nil }.merge(desktop_env)
      @processes = []
      @buses = []
    end

    def start_buses(system: false)
      if system
        config = File.join(@dir, "system.conf")
        File.write(config, <<~XML)
          <!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
           "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
          <busconfig>
            <type>system</type>
            <listen>unix:path=#{File.join(@dir, "system_bus")}</listen>
            <auth>EXTERNAL</auth>
            <policy context="default">
              <allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/>
              <allow own="*"/><allow user="*"/>
            </policy>
          </busconfig>
        XML
        @buses << Bus.new(@dir, "system", @env, config: config)
        @env["DBUS_SYSTEM_BUS_ADDRESS"] = @buses.last.address
      end
      @buses << Bus.new(@dir, "session", @env)
      @env["DBUS_SESSION_BUS_ADDRESS"] = @buses.last.address
    end

    def spawn(name, *command, extra: {})
      pid = Process.spawn(@env.merge(extra), *command, out: log(name), err: [:child, :out], pgroup: true)
      @processes << pid
      pid
    end

    def log(name) = File.join(@dir, "#{name}.log")

    def gdbus(*args)
      out, status = Open3.capture2e(@env, "gdbus", "call", "--session", *args)
      [status.success?, out]
    end

    def name_owned?(name)
      ok, out = gdbus("-d", "org.freedesktop.DBus", "-o", "/org/freedesktop/DBus", "-m", "org.freedesktop.DBus.NameHasOwner", name)
      ok && out.include?("true")
    end

    def stop
      @processes.reverse_each do |pid|
        Process.kill("KILL", -pid) rescue nil
        Process.wait(pid) rescue nil
      end
      @buses.each(&:stop)
      FileUtils.rm_rf(@dir)
    end
  end
end

class TrayHostsTest < Minitest::Test
  SESSIONS = { "sessions" => [
    { "state" => "permission", "provider" => "claude", "activity_at" => "2020-01-01T00:00:00Z",
      "approval" => { "id" => 5, "summary" => "Run the tests" }, "ticket" => { "id" => "T-5", "title" => "Fix the build" } },
    { "state" => "permission", "provider" => "codex", "activity_at" => "2020-01-01T00:00:00Z",
      "approval" => { "id" => 6, "summary" => "Edit files" }, "project" => "ledger" }
  ] }.freeze
  ROWS = ["Open Tarnwick", "Show Agents", "Claude Code \u00B7 Fix the build", "Codex \u00B7 ledger", "-", "Quit Tarnwick"].freeze

  def teardown
    @desktop&.cleanup
    @session&.stop
  end

  def start_desktop(extra)
    @desktop = E2E::Desktop.new
    sessions = File.join(@desktop.root, "sessions.json")
    File.write(sessions, JSON.generate(SESSIONS))
    # The shell's buses and runtime folder; the program's own home and data folders.
    shared = @session.env.slice("XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS", "DBUS_SYSTEM_BUS_ADDRESS", "XDG_CURRENT_DESKTOP")
    @desktop.start(shared.merge("DISPLAY" => nil, "TARNWICK_DEMO_SESSIONS" => sessions).merge(extra))
  end

  # ---- GNOME Shell -------------------------------------------------------------------------

  EXTENSION = "ubuntu-appindicators@ubuntu.com"

  def start_gnome_shell
    shell = TrayHosts.which("gnome-shell")
    extension = "/usr/share/gnome-shell/extensions/#{EXTENSION}"
    skip "SKIPPED: GNOME Shell or its AppIndicator extension is not installed (scripts/tray-hosts.sh)" unless shell && File.directory?(extension) && TrayHosts.which("dconf")

    @session = TrayHosts::Session.new("XDG_CURRENT_DESKTOP" => "GNOME", "XDG_SESSION_TYPE" => "wayland")
    # The extension switched on in the user's settings, and the first-run tour off.
    keyfiles = File.join(@session.dir, "dconf.d")
    FileUtils.mkdir_p([keyfiles, File.join(@session.env["XDG_CONFIG_HOME"], "dconf")])
    File.write(File.join(keyfiles, "00"), <<~INI)
      [org/gnome/shell]
      enabled-extensions=['#{EXTENSION}']
      disable-user-extensions=false
      welcome-dialog-last-shown-version='999'
    INI
    system("dconf", "compile", File.join(@session.env["XDG_CONFIG_HOME"], "dconf", "user"), keyfiles, exception: true)
    # The shell stops without a system bus, looking for logind.
    @session.start_buses(system: true)
    @session.spawn("gnome-shell", shell, "--headless", "--virtual-monitor", "1280x800", "--unsafe-mode",
                   "--no-x11", "--wayland-display", "wayland-tarnwick")
    E2E.wait_for("GNOME Shell and its tray (#{File.read(@session.log("gnome-shell"))[-1500..]})", timeout: 90) do
      @session.name_owned?("org.kde.StatusNotifierWatcher") && shell_eval("return !!Main.panel.statusArea;") == true
    end
    shell_eval("Main.overview.hide(); return true;")
  end

  # Runs `script` in the shell (it has --unsafe-mode) and gives back its value, through JSON.
  def shell_eval(script)
    ok, out = @session.gdbus("-d", "org.gnome.Shell", "-o", "/org/gnome/Shell", "-m", "org.gnome.Shell.Eval",
                             "const Main = imports.ui.main; JSON.stringify((() => { #{script} })())")
    return nil unless ok

    text = out[/\A\(true, '(.*)'\)\s*\z/m, 1]
    text && JSON.parse(JSON.parse("[#{text.gsub("\\\\", "\\")}]").first)
  rescue JSON::ParserError
    nil
  end

  INDICATOR = "const a = Object.entries(Main.panel.statusArea).find(([k]) => k.startsWith('appindicator-')); " \
              "if (!a) return null; const item = a[1];"

  def indicator
    shell_eval(<<~JS)
      #{INDICATOR}
      const icon = item._icon && item._icon.gicon;
      const base = icon && icon.get_icon ? icon.get_icon() : icon;
      return { drawn: item.visible && item.mapped && item.width > 0 && item._icon.mapped,
               picture: base && base.to_string ? base.to_string() : null,
               label: item._label ? item._label.text : null,
               rows: item.menu._getMenuItems().map(i => (i.label && i.label.text) || '-') };
    JS
  end

  def choose(row)
    shell_eval(<<~JS)
      #{INDICATOR}
      item.menu.open();
      const entry = item.menu._getMenuItems().find(i => i.label && i.label.text === #{JSON.generate(row)});
      if (!entry) return false;
      entry.emit('activate', imports.gi.Clutter.Event.new(imports.gi.Clutter.EventType.BUTTON_RELEASE));
      item.menu.close();
      return true;
    JS
  end

  def windows
    shell_eval(<<~JS) || []
      return global.get_window_actors().map(w => { const m = w.meta_window; const r = m.get_frame_rect();
        return { title: m.get_title(), x: r.x, y: r.y, width: r.width, height: r.height }; });
    JS
  end

  def test_gnome_shell_draws_the_item_and_its_menu_acts
    start_gnome_shell
    start_desktop("WAYLAND_DISPLAY" => "wayland-tarnwick", "GDK_BACKEND" => "wayland")

    # Drawn with the symbolic attention picture from the bundle's theme path, and the count.
    E2E.wait_for("the item drawn (#{indicator.inspect})", timeout: 60) do
      i = indicator
      i && i["drawn"] && i["label"] == " 2" && i["rows"] == ROWS
    end
    assert_match %r{/Contents/Icons/.*org\.tarnwick\.Tarnwick-attention-symbolic\.svg\z}, indicator["picture"]

    # The card from the menu: a titled window the compositor placed, on the screen.
    assert choose("Show Agents")
    card = E2E.wait_for("the card (#{windows.inspect})", timeout: 30) { windows.find { |w| w["title"] == "Tarnwick Agents" && w["width"].positive? } }
    # GTK draws the title bar itself here, so it is part of the window's frame.
    assert_operator card["height"], :>, 480, "no title bar above the card"
    assert_operator card["x"], :>=, 0
    assert_operator card["y"] + card["height"], :<=, 800
    E2E.wait_for("the toggle to read Hide Agents (#{indicator.inspect})") { indicator["rows"][1] == "Hide Agents" }
    assert choose("Hide Agents")
    E2E.wait_for("the card to go") { windows.none? { |w| w["title"] == "Tarnwick Agents" } }

    assert choose("Quit Tarnwick")
    status = @desktop.wait_exit
    assert status.success?, "Tarnwick ended with #{status.inspect}"
    E2E.wait_for("the item to leave the panel") { indicator.nil? }
    log = File.read(@session.log("gnome-shell"))
    refute_match(/Argument two may not be null|While initalizing proxy/, log)
  end
end
