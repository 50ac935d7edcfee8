# frozen_string_literal: true

# The built program under the real desktop shells that host tray items: GNOME Shell 43 with
# Debian's AppIndicator extension, and KDE Plasma 5.27, each headless on Wayland with private
# buses of its own. The shells are large; scripts/tray-hosts.sh installs them, and a test
# whose shell is missing reports itself skipped.
require_relative "e2e_helper"
require "open3"
require "zlib"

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

# A screenshot's pixels: 8-bit RGB or RGBA PNGs without interlacing, as spectacle writes them.
class Picture
  attr_reader :width, :height

  def initialize(path)
    data = File.binread(path)
    raise "not a PNG" unless data.start_with?("\x89PNG\r\n\x1a\n".b)

    pos = 8
    idat = +"".b
    while pos < data.size
      length, type = data[pos, 8].unpack("Na4")
      body = data[pos + 8, length]
      case type
      when "IHDR"
        @width, @height, depth, colour, _, _, interlace = body.unpack("NNCCCCC")
        raise "unsupported PNG" unless depth == 8 && [2, 6].include?(colour) && interlace.zero?

        @channels = colour == 6 ? 4 : 3
      when "IDAT" then idat << body
      end
      pos += 12 + length
    end
    unfilter(Zlib::Inflate.inflate(idat))
  end

  def rgb(x, y) = @rows[y][x * @channels, 3].bytes

  # Pixels in the rectangle for which the block holds, counted.
  def count(x0, y0, x1, y1)
    (y0...y1).sum { |y| (x0...x1).count { |x| yield(*rgb(x, y)) } }
  end

  private

  def unfilter(raw)
    stride = @width * @channels
    previous = Array.new(stride, 0)
    @rows = Array.new(@height) do |y|
      line = raw.byteslice(y * (stride + 1), stride + 1).bytes
      filter = line.shift
      row = Array.new(stride, 0)
      stride.times do |i|
        a = i >= @channels ? row[i - @channels] : 0
        b = previous[i]
        c = i >= @channels ? previous[i - @channels] : 0
        row[i] = (line[i] + case filter
                            when 0 then 0
                            when 1 then a
                            when 2 then b
                            when 3 then (a + b) / 2
                            else
                              p = a + b - c
                              pa, pb, pc = (p - a).abs, (p - b).abs, (p - c).abs
                              pa <= pb && pa <= pc ? a : (pb <= pc ? b : c)
                            end) & 0xFF
      end
      previous = row
      row.pack("C*")
    end
  end
end

# A screenshot's pixels as GdkPixbuf decodes them (Debian's python3 with python3-gi): fast
# enough for whole screens at scale 2, which the decoder above takes seconds over.
class DecodedPicture
  attr_reader :width, :height, :data, :stride

  SCRIPT = "import sys, gi; gi.require_version('GdkPixbuf', '2.0'); from gi.repository import GdkPixbuf; " \
           "p = GdkPixbuf.Pixbuf.new_from_file(sys.argv[1]); " \
           "sys.stdout.write('%d %d %d %d\\n' % (p.get_width(), p.get_height(), p.get_rowstride(), p.get_n_channels())); " \
           "sys.stdout.flush(); sys.stdout.buffer.write(p.get_pixels())"

  def initialize(path)
    out, status = Open3.capture2("/usr/bin/python3", "-c", SCRIPT, path, binmode: true)
    raise "could not decode #{path}" unless status.success?

    head, @data = out.split("\n".b, 2)
    @width, @height, @stride, @channels = head.split.map(&:to_i)
  end

  def rgb(x, y)
    at = y * @stride + x * @channels
    [@data.getbyte(at), @data.getbyte(at + 1), @data.getbyte(at + 2)]
  end

  def same?(other, x, y)
    at = y * @stride + x * @channels
    @data.getbyte(at) == other.data.getbyte(at) && @data.getbyte(at + 1) == other.data.getbyte(at + 1) &&
      @data.getbyte(at + 2) == other.data.getbyte(at + 2)
  end

  # Pixels in the rectangle for which the block holds, counted, and listed.
  def count(x0, y0, x1, y1, &block) = find_all(x0, y0, x1, y1, &block).size

  def find_all(x0, y0, x1, y1)
    (y0...y1).flat_map { |y| (x0...x1).select { |x| yield(*rgb(x, y)) }.map { |x| [x, y] } }
  end

  # Pixels of the rectangle that differ from `other`'s (a picture of the same size).
  def differing(other, x0, y0, x1, y1)
    (y0...y1).sum do |y|
      from = y * @stride + x0 * @channels
      length = (x1 - x0) * @channels
      next 0 if @data.byteslice(from, length) == other.data.byteslice(from, length)

      (x0...x1).count { |x| !same?(other, x, y) }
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
    @fake_input&.close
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

  # GNOME Shell on a virtual monitor of 1280 by 800 logical pixels at `scale`, with the
  # applications' appearance `look` (:light or :dark) as GNOME's settings write both: the
  # global scaling factor, and the colour scheme its appearance panel sets (GNOME 43's top
  # bar is dark in either). The settings are the user's, read by the shell and the program
  # alike.
  def start_gnome_shell(scale, look)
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

      [org/gnome/desktop/interface]
      scaling-factor=uint32 #{scale}
      color-scheme='#{look == :dark ? "prefer-dark" : "default"}'
    INI
    system("dconf", "compile", File.join(@session.env["XDG_CONFIG_HOME"], "dconf", "user"), keyfiles, exception: true)
    # The shell stops without a system bus, looking for logind.
    @session.start_buses(system: true)
    @session.spawn("gnome-shell", shell, "--headless", "--virtual-monitor", "#{1280 * scale}x#{800 * scale}", "--unsafe-mode",
                   "--no-x11", "--wayland-display", "wayland-tarnwick")
    E2E.wait_for("GNOME Shell and its tray (#{File.read(@session.log("gnome-shell"))[-1500..]})", timeout: 90) do
      @session.name_owned?("org.kde.StatusNotifierWatcher") && shell_eval("return !!Main.panel.statusArea;") == true
    end
    # The desktop itself, not the overview the shell starts in, which draws the windows
    # smaller and elsewhere than their frames.
    E2E.wait_for("the overview to close") do
      shell_eval("Main.overview.hide(); return !Main.layoutManager._startingUp && !Main.overview.visible;") == true
    end
    # The scale took: the monitor's, and the stage's pixels per logical pixel (the stage
    # counts device pixels unless mutter lays monitors out in logical pixels).
    monitor = shell_eval("const g = global.display.get_monitor_geometry(0); " \
                         "return { scale: global.display.get_monitor_scale(0), width: g.width, height: g.height };")
    assert_equal scale, monitor && monitor["scale"], "the monitor's scale (#{monitor.inspect})"
    @stage_scale = monitor["width"] / 1280
    assert_includes [1, scale], @stage_scale, monitor.inspect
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
      const [x, y] = item._icon.get_transformed_position();
      const [width, height] = item._icon.get_transformed_size();
      return { drawn: item.visible && item.mapped && item.width > 0 && item._icon.mapped,
               picture: base && base.to_string ? base.to_string() : null,
               label: item._label ? item._label.text : null,
               rows: item.menu._getMenuItems().map(i => (i.label && i.label.text) || '-'),
               icon: { x: Math.round(x), y: Math.round(y), width: Math.round(width), height: Math.round(height) } };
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

  # The windows' frames, in logical pixels.
  def windows
    (shell_eval(<<~JS) || []).map { |w| w.merge(%w[x y width height].to_h { |k| [k, w[k] / @stage_scale] }) }
      return global.get_window_actors().map(w => { const m = w.meta_window; const r = m.get_frame_rect();
        return { title: m.get_title(), x: r.x, y: r.y, width: r.width, height: r.height }; });
    JS
  end

  # The shell's own picture of a rectangle (logical pixels, which the shell's screenshot
  # service multiplies by its scale), read in device pixels; or of the whole stage, only
  # kept for a person to look at (its file's path).
  def shell_screenshot(name, area = nil)
    file = File.join(@session.dir, "#{name}.png")
    FileUtils.rm_f(file)
    call = area ? ["ScreenshotArea", *area.values_at(:x, :y, :width, :height).map { |v| v.round.to_s }] : ["Screenshot", "false"]
    _, @screenshot_said = @session.gdbus("-d", "org.gnome.Shell.Screenshot", "-o", "/org/gnome/Shell/Screenshot", "-m",
                                         "org.gnome.Shell.Screenshot.#{call.first}", *call.drop(1), "false", file)
    return nil unless File.exist?(file)

    keep_screenshot(file)
    area ? Picture.new(file) : file
  end

  # TARNWICK_SCREENSHOTS names a folder to keep the pictures in, for a person to look at.
  def keep_screenshot(file)
    folder = ENV.fetch("TARNWICK_SCREENSHOTS", nil)
    FileUtils.cp(file, File.join(folder, "#{name}-#{File.basename(file)}")) if folder && File.directory?(folder)
  end

  # The count in a picture of the item's icon: its red disc, and light digits inside it, in
  # the rows the disc crosses (the light rim lies outside the red).
  def count_drawn(shot, scale)
    red = ->(r, g, b) { r > 150 && g < 60 && b < 70 }
    light = ->(r, g, b) { r > 200 && g > 200 && b > 200 }
    reds = 0
    digits = 0
    shot.height.times do |y|
      xs = (0...shot.width).select { |x| red.call(*shot.rgb(x, y)) }
      next if xs.empty?

      reds += xs.size
      digits += (xs.min..xs.max).count { |x| light.call(*shot.rgb(x, y)) }
    end
    { reds: reds, digits: digits, readable: reds >= 12 * scale * scale && digits >= 3 * scale * scale }
  end

  # The mean brightness of a picture's middle, 0 to 255.
  def brightness(shot)
    xs = (shot.width / 4...shot.width * 3 / 4).step(2).to_a
    ys = (shot.height / 3...shot.height * 5 / 6).step(2).to_a
    total = ys.sum { |y| xs.sum { |x| shot.rgb(x, y).sum / 3.0 } }
    total / (xs.size * ys.size)
  end

  # Waits for the card to be `look` in the shell's picture of its frame.
  def wait_for_card(look)
    tone = nil
    E2E.wait_for("the card #{look}", timeout: 30) do
      frame = windows.find { |w| w["title"] == "Tarnwick Agents" }
      area = frame && %w[x y width height].to_h { |k| [k.to_sym, frame[k]] }
      shot = area && shell_screenshot("card-#{look}", area)
      tone = shot ? brightness(shot) : { frame: frame, shell: @screenshot_said }
      shot && (look == :dark ? tone < 90 : tone > 170)
    end
  rescue Minitest::Assertion => e
    raise e, "#{e.message}; its brightness at the last look: #{tone.inspect}"
  end

  def gnome_shell_test(scale, look)
    start_gnome_shell(scale, look)
    # The program reads the user's settings where the shell does.
    start_desktop("WAYLAND_DISPLAY" => "wayland-tarnwick", "GDK_BACKEND" => "wayland",
                  "XDG_CONFIG_HOME" => @session.env["XDG_CONFIG_HOME"])

    # Drawn with the count: the label, and the item's own pixels with the count drawn into
    # them rather than a picture the theme path names.
    E2E.wait_for("the item drawn (#{indicator.inspect})", timeout: 60) do
      i = indicator
      i && i["drawn"] && i["label"] == " 2" && i["rows"] == ROWS
    end
    E2E.wait_for("the item's own pixels (#{indicator.inspect})", timeout: 30) { indicator["picture"].to_s !~ /\.svg\z/ }
    # The count can be read where the shell draws the item: the shell's own picture of it.
    seen = nil
    begin
      E2E.wait_for("the count's red disc with light digits in the panel", timeout: 30) do
        box = indicator["icon"]
        area = %w[x y width height].to_h { |k| [k.to_sym, box[k] / @stage_scale] }
        shot = box["width"].positive? && shell_screenshot("item", area)
        seen = shot ? count_drawn(shot, scale).merge(box: box) : { box: box, shell: @screenshot_said }
        seen[:readable]
      end
    rescue Minitest::Assertion => e
      raise e, "#{e.message}; at the last look: #{seen.inspect}"
    end
    shell_screenshot("panel")

    # The card from the menu: a titled window the compositor placed, on the screen.
    assert choose("Show Agents")
    # As tall as its content, the two waiting agents, and GTK's own title bar, which is part
    # of the window's frame here: more than the rows alone, less than the largest card.
    card = E2E.wait_for("the card as tall as its content (#{windows.inspect})", timeout: 30) do
      windows.find { |w| w["title"] == "Tarnwick Agents" && w["height"] > 220 && w["height"] < 480 }
    end
    assert_operator card["x"], :>=, 0, card.inspect
    assert_operator card["x"] + card["width"], :<=, 1280, card.inspect
    assert_operator card["y"], :>=, 0, card.inspect
    assert_operator card["y"] + card["height"], :<=, 800, card.inspect
    # In the applications' appearance: the card's page and GTK's title bar light or dark.
    wait_for_card(look)
    shell_screenshot("screen")
    # The user picks the other appearance while the card shows, as GNOME's settings write
    # it: the card follows, and back to light, GTK's own preference returns.
    other = look == :dark ? :light : :dark
    assert system(@session.env, "dconf", "write", "/org/gnome/desktop/interface/color-scheme",
                  other == :dark ? "'prefer-dark'" : "'default'"), "dconf write"
    wait_for_card(other)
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

  # Scale 1 and 2; the appearance changes the card, not the top bar, so one row has each.
  [[1, :light], [2, :light], [2, :dark]].each do |scale, look|
    define_method("test_gnome_shell_at_scale_#{scale}_#{look}_draws_the_count_and_the_card") { gnome_shell_test(scale, look) }
  end

  # ---- KDE Plasma -------------------------------------------------------------------------

  # KDE Plasma 5.27 on KWin's virtual output of 1280 by 800 logical pixels at `scale`, in
  # Breeze (light) or Breeze Dark, the colour scheme and the panel's theme both, as the
  # user's settings would have them.
  PLASMA_SCREEN = [1280, 800].freeze

  def start_plasma(scale: 1, dark: false)
    kwin = TrayHosts.which("kwin_wayland")
    programs = %w[plasmashell kded5 spectacle].map { |p| TrayHosts.which(p) }
    skip "SKIPPED: KDE Plasma is not installed (scripts/tray-hosts.sh)" unless kwin && programs.all?

    @session = TrayHosts::Session.new("XDG_CURRENT_DESKTOP" => "KDE", "XDG_SESSION_TYPE" => "wayland",
                                      "QT_QPA_PLATFORM" => "wayland", "WAYLAND_DISPLAY" => "wayland-tarnwick",
                                      "KDE_FULL_SESSION" => "true")
    @session.start_buses
    @scale = scale
    @dark = dark
    # Debian's kwin_wayland carries a file capability that a container may refuse; a plain
    # copy runs anywhere. Fake input (the tests' clicks) is for trusted clients only; this
    # private session trusts every one.
    copy = File.join(@session.dir, "kwin_wayland")
    FileUtils.cp(kwin, copy)
    # The output's size is given in logical pixels; its device pixels are `scale` times as many.
    width, height = PLASMA_SCREEN.map(&:to_s)
    # No screen locker: KWin locks an idle session after some minutes, and a slow run must
    # not meet the lock screen instead of the panel.
    @session.spawn("kwin", copy, "--virtual", "--width", width, "--height", height, "--scale", scale.to_s,
                   "--no-lockscreen", "--socket", "wayland-tarnwick", extra: { "KWIN_WAYLAND_NO_PERMISSION_CHECKS" => "1" })
    E2E.wait_for("KWin (#{File.read(@session.log("kwin"))[-1500..]})", timeout: 60) do
      File.exist?(File.join(@session.env["XDG_RUNTIME_DIR"], "wayland-tarnwick"))
    end
    plasma_dark if dark
    # Do not disturb: the program's notifications would stand above the tray, over the card
    # and the screen the card is found in.
    FileUtils.mkdir_p(@session.env["XDG_CONFIG_HOME"])
    File.write(File.join(@session.env["XDG_CONFIG_HOME"], "plasmanotifyrc"), "[DoNotDisturb]\nUntil=2100,1,1,0,0,0\n")
    @session.spawn("kded", programs[1])
    E2E.wait_for("kded") { @session.name_owned?("org.kde.kded5") }
    # Plasma's session starts the watcher module on demand; so do we.
    @session.gdbus("-d", "org.kde.kded5", "-o", "/kded", "-m", "org.kde.kded5.loadModule", "statusnotifierwatcher")
    @session.spawn("plasmashell", programs[0])
    E2E.wait_for("Plasma's tray (#{File.read(@session.log("plasmashell"))[-1500..]})", timeout: 90) do
      _, out = @session.gdbus("-d", "org.kde.StatusNotifierWatcher", "-o", "/StatusNotifierWatcher", "-m",
                              "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered")
      out.include?("true")
    end
  end

  # Breeze Dark, set as System Settings sets it: the colour scheme applied into kdeglobals by
  # Plasma's own tool, the panel's theme in plasmarc, and GTK programs told to prefer their
  # dark theme in the settings file Plasma's GTK integration writes (here the system-wide
  # one, since the program has a home of its own).
  def plasma_dark
    config = @session.env["XDG_CONFIG_HOME"]
    FileUtils.mkdir_p(config)
    File.write(File.join(config, "plasmarc"), "[Theme]\nname=breeze-dark\n")
    out, status = Open3.capture2e(@session.env, "plasma-apply-colorscheme", "BreezeDark")
    assert status.success?, out
    gtk = File.join(@session.dir, "xdg", "gtk-3.0")
    FileUtils.mkdir_p(gtk)
    File.write(File.join(gtk, "settings.ini"), "[Settings]\ngtk-application-prefer-dark-theme=true\n")
  end

  def program_appearance
    dirs = File.join(@session.dir, "xdg")
    File.directory?(dirs) ? { "XDG_CONFIG_DIRS" => "#{dirs}:/etc/xdg" } : {}
  end

  def registered_items
    _, out = @session.gdbus("-d", "org.kde.StatusNotifierWatcher", "-o", "/StatusNotifierWatcher", "-m",
                            "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems")
    out.scan(/'([^']+)'/).flatten
  end

  # The whole screen as spectacle takes it, in device pixels. With TARNWICK_SCREENSHOTS set to
  # a folder, each picture is kept there too, for a person to look at.
  def screenshot(name)
    file = File.join(@session.dir, "#{name}.png")
    FileUtils.rm_f(file)
    system(@session.env, TrayHosts.which("spectacle"), "--background", "--fullscreen", "--nonotify", "--output", file,
           out: File::NULL, err: File::NULL)
    return nil unless File.exist?(file)

    if (keep = ENV["TARNWICK_SCREENSHOTS"])
      FileUtils.mkdir_p(keep)
      FileUtils.cp(file, File.join(keep, "plasma-#{@scale}x-#{@dark ? "dark" : "light"}-#{name}.png"))
    end
    DecodedPicture.new(file)
  end

  # Where the panel along the bottom begins, in device pixels: Plasma's default panel is 44
  # logical pixels thick.
  def panel_top(shot) = shot.height - 44 * @scale

  # The count's red disc in the tray, with light digits inside it: its box, device pixels.
  def count_in_tray(shot)
    reds = shot.find_all(shot.width / 2, panel_top(shot), shot.width, shot.height) { |r, g, b| r > 150 && g < 60 && b < 70 }
    return nil if reds.size < 6 * @scale * @scale

    xs = reds.map(&:first)
    ys = reds.map(&:last)
    box = { x0: xs.min, x1: xs.max, y0: ys.min, y1: ys.max }
    light = shot.count(box[:x0], box[:y0], box[:x1] + 1, box[:y1] + 1) { |r, g, b| r > 220 && g > 220 && b > 220 }
    light >= 2 * @scale * @scale ? box : nil
  end

  # What a real click sends: dbus-monitor watching every Activate on the session bus.
  def watch_activate
    file = @session.log("activate")
    @session.spawn("activate", "dbus-monitor", "--session",
                   "type='method_call',interface='org.kde.StatusNotifierItem',member='Activate'")
    # It says so when it has become a monitor, before anything it watches.
    E2E.wait_for("dbus-monitor") { File.exist?(file) && File.read(file).include?("NameAcquired") }
    file
  end

  def activations(file) = File.read(file).scan(/member=Activate\s*\n\s*int32 (-?\d+)\s*\n\s*int32 (-?\d+)/).map { |p| p.map(&:to_i) }

  # The card in `after`, found where the screen changed from `before`: the run of changed
  # pixels just above the panel gives its width, the rows where most of that run (three
  # quarters) changed give its height (the clicked icon may pulse, the item's tooltip may
  # show, and text may match the wallpaper here and there). Device pixels.
  def card_in(before, after)
    row = panel_top(after) - 3 * @scale
    runs = []
    (0...after.width).each do |x|
      next if before.same?(after, x, row)

      if runs.last && x - runs.last[1] <= 2 * @scale
        runs.last[1] = x
      else
        runs << [x, x]
      end
    end
    x0, x1 = runs.max_by { |a, b| b - a }
    return nil unless x0 && x1 - x0 > 100 * @scale

    mostly = ->(y) { (x0..x1).count { |x| !before.same?(after, x, y) } * 4 > (x1 - x0) * 3 }
    y0 = row
    y0 -= 1 while y0.positive? && mostly.call(y0 - 1)
    y1 = row
    y1 += 1 while y1 < after.height - 1 && mostly.call(y1 + 1)
    { x0: x0, x1: x1, y0: y0, y1: y1, width: x1 - x0 + 1, height: y1 - y0 + 1 }
  end

  # The card as two screenshots in a row find it alike (the compositor may still be drawing
  # it, or the panel beside it, at the first), once the block takes it for the card.
  def settled_card(what, before, name)
    last = nil
    seen = nil
    E2E.wait_for(what, timeout: 60) do
      shot = screenshot(name)
      seen = shot && card_in(before, shot)
      found = seen && yield(seen) && seen == last ? seen : nil
      last = seen
      found
    end
  rescue Minitest::Assertion => e
    raise e, "#{e.message}; the card at the last look: #{seen.inspect}"
  end

  # How light a rectangle is on average (0 to 255).
  def lightness(shot, x0, y0, x1, y1)
    total = 0
    n = 0
    (y0...y1).step(2) do |y|
      (x0...x1).step(2) do |x|
        r, g, b = shot.rgb(x, y)
        total += (r * 3 + g * 6 + b) / 10
        n += 1
      end
    end
    n.zero? ? 0 : total / n
  end

  def plasma_card_test(scale, dark: false)
    tool = ENV["TARNWICK_FAKE_INPUT"].to_s
    skip "SKIPPED: no fake input tool was built (plasma-wayland-protocols, scripts/tray-hosts.sh)" unless File.executable?(tool)
    start_plasma(scale: scale, dark: dark)
    fake_input("move", 10, 10)
    start_desktop({ "GDK_BACKEND" => "wayland", "WAYLAND_DISPLAY" => "wayland-tarnwick" }.merge(program_appearance))
    # One user: Plasma's settings, which say how thick its panel is, are the program's too.
    config = File.join(@desktop.user_folder, ".config")
    FileUtils.mkdir_p(config)
    File.symlink(File.join(@session.env["XDG_CONFIG_HOME"], "plasmashellrc"), File.join(config, "plasmashellrc"))

    E2E.wait_for("the item registered with Plasma's watcher", timeout: 60) do
      registered_items.find { |i| i.end_with?("/StatusNotifierItem") }
    end
    # Drawn: the picture with the count drawn into it, a red disc with light digits, in the
    # tray at the panel's right end.
    shot = nil
    icon = E2E.wait_for("the item's picture with its count in the tray", timeout: 60) do
      shot = screenshot("tray")
      shot && count_in_tray(shot)
    end
    assert_equal PLASMA_SCREEN.map { |n| n * scale }, [shot.width, shot.height]
    # The panel in the appearance asked for, left of the tray.
    panel = lightness(shot, 0, panel_top(shot) + 4 * scale, shot.width / 2, shot.height - 4 * scale)
    dark ? assert_operator(panel, :<, 110, "the panel is not dark") : assert_operator(panel, :>, 140, "the panel is not light")

    # The screen as it stands still before the click: the window's page may still be drawing.
    before = nil
    E2E.wait_for("the screen to settle", timeout: 90) do
      now = screenshot("before")
      settled = before && now && before.differing(now, 0, 0, now.width, panel_top(now)) < 200 * scale * scale
      before = now
      settled
    end

    # The pointer onto the icon, through the compositor, in its logical pixels; Plasma shows
    # it has the pointer there: the item's tooltip, just above the icon (lower than the
    # notification popups stacked above the tray reach).
    at = [(icon[:x0] + icon[:x1]) / 2 / scale, (icon[:y0] + icon[:y1]) / 2 / scale]
    fake_input("move", *at)
    E2E.wait_for("Plasma to show the pointer on the icon", timeout: 30) do
      shot = screenshot("hover")
      x0 = [icon[:x0] - 150 * scale, 0].max
      x1 = [icon[:x1] + 150 * scale, shot.width].min
      shot && shot.differing(before, x0, panel_top(shot) - 30 * scale, x1, panel_top(shot)) > 500 * scale * scale
    end
    # A real click there. Plasma sends the pointer's position, in the screen's device pixels.
    monitor = watch_activate
    fake_input("click", *at)
    sent = E2E.wait_for("Plasma's Activate (#{File.read(monitor)})", timeout: 30) { activations(monitor).first }
    assert_equal at.map { |v| v * scale }, sent, "Activate's point is not the pointer's in device pixels"
    # The pointer off the icon, so that its tooltip does not come over the card's edge.
    away = [PLASMA_SCREEN[0] / 4, PLASMA_SCREEN[1] / 2]
    fake_input("move", *away)

    # The card: its window stands on the panel, as wide as a card, by the icon, as tall as
    # its content.
    # A card's width, not the item's tooltip, which the pointer resting on it may call up.
    card = settled_card("the card on the panel by the icon", before, "card") do |found|
      (found[:width] - 380 * scale).abs < 20 * scale && found[:height] < 400 * scale
    end
    warn "the card: #{card.inspect}, the count: #{icon.inspect}" if ENV["TARNWICK_SCREENSHOTS"]
    assert_in_delta 380 * scale, card[:width], 2 * scale, card.inspect
    assert_in_delta panel_top(before) - 1, card[:y1], 2 * scale, "the card does not stand on the panel: #{card.inspect}"
    assert_operator card[:x0], :<=, icon[:x0], "the icon #{icon.inspect} is not below the card #{card.inspect}"
    assert_operator card[:x1], :>=, icon[:x1], "the icon #{icon.inspect} is not below the card #{card.inspect}"
    # As tall as its content: two agents' rows under a heading and above a link, about 210
    # logical pixels here, far from the largest card's 480.
    assert_operator card[:height], :>, 150 * scale, card.inspect
    assert_operator card[:height], :<, 300 * scale, card.inspect
    after = screenshot("card")
    shade = lightness(after, card[:x0], card[:y0], card[:x1], card[:y1])
    dark ? assert_operator(shade, :<, 110, "the card is not dark") : assert_operator(shade, :>, 140, "the card is not light")

    # A second click closes it. Then the item's menu, and its row "Show Agents" chosen with
    # the keyboard: a row carries no position, and no Wayland client sees the pointer, so the
    # card goes where the last click was, converted alike: the same place.
    fake_input("click", *at)
    closed = E2E.wait_for("the card to close", timeout: 30) do
      shot = screenshot("closed")
      left = shot && card_in(before, shot)
      # Only the tooltip, if anything, stands there now.
      shot if shot && (left.nil? || left[:width] < 300 * scale)
    end
    fake_input("click", *at, "right")
    # Larger than the tooltip the pointer resting on the icon may call up.
    E2E.wait_for("the item's menu", timeout: 30) do
      shot = screenshot("menu")
      x0 = [icon[:x0] - 300 * scale, 0].max
      shot && shot.differing(closed, x0, panel_top(shot) - 300 * scale, shot.width, panel_top(shot)) > 15_000 * scale * scale
    end
    fake_input("move", *away)
    fake_input("key", 108, 108, 28)
    # Measured against the screen just before the menu, the nearest in time.
    again = settled_card("the card from the menu row", closed, "card-from-menu") do |found|
      (found[:width] - card[:width]).abs <= 2 * scale
    end
    %i[x0 x1 y1].each { |edge| assert_in_delta card[edge], again[edge], 2 * scale, "the card from the menu: #{again.inspect}, from the click: #{card.inspect}" }
  end

  # Real input through KWin (tests/gtk/fake_input.cc), one process for the whole test: KWin
  # offers the seat's pointer only while it is connected.
  def fake_input(*args)
    unless @fake_input
      @fake_input = IO.popen(@session.env, [ENV.fetch("TARNWICK_FAKE_INPUT")], "r+", err: [:child, :out])
      assert_equal "ready", @fake_input.gets&.chomp, "tarnwick_fake_input did not start"
    end
    @fake_input.puts(args.join(" "))
    @fake_input.flush
    assert_equal "done", @fake_input.gets&.chomp, "tarnwick_fake_input #{args.join(" ")}"
  end

  [1, 2].product([false, true]).each do |scale, dark|
    define_method("test_kde_plasma_at_scale_#{scale}_#{dark ? "dark" : "light"}_draws_the_count_and_a_click_opens_the_card_on_the_panel") do
      plasma_card_test(scale, dark: dark)
    end
  end

  # ---- Xfce ----------------------------------------------------------------------------------

  # xfce4-panel 4.18 and xfwm4 on Xvfb (a screen of 1600 by 1000 logical pixels at `scale`),
  # the panel and the program both scaled with GDK_SCALE as a scaled Xfce session is.
  def start_xfce(scale)
    programs = %w[xfce4-panel xfwm4 Xvfb xdotool].map { |p| TrayHosts.which(p) }
    skip "SKIPPED: xfce4-panel or xfwm4 is not installed (scripts/tray-hosts.sh)" unless programs.all?

    display = ":#{(100 + Process.pid % 400) * 2 + scale}"
    @session = TrayHosts::Session.new("DISPLAY" => display, "XDG_CURRENT_DESKTOP" => "XFCE", "GDK_SCALE" => scale.to_s,
                                      "XDG_SESSION_TYPE" => "x11")
    @session.spawn("xvfb", programs[2], display, "-screen", "0", "#{1600 * scale}x#{1000 * scale}x24", "-nolisten", "tcp")
    E2E.wait_for("Xvfb") { File.exist?("/tmp/.X11-unix/X#{display.delete_prefix(":")}") }
    @session.start_buses
    @session.spawn("xfwm4", programs[1])
    # The default layout at once, without asking.
    @session.spawn("xfce4-panel", programs[0], extra: { "XFCE_PANEL_MIGRATE_DEFAULT" => "1" })
    E2E.wait_for("Xfce's tray", timeout: 60) { @session.name_owned?("org.kde.StatusNotifierWatcher") }
    @scale = scale
  end

  # A picture of the whole X screen, through GDK (Debian's python3 with python3-gi).
  def x_screenshot(name)
    file = File.join(@session.dir, "#{name}.png")
    script = "import sys, gi; gi.require_version('Gdk', '3.0'); from gi.repository import Gdk; " \
             "w = Gdk.get_default_root_window(); " \
             "Gdk.pixbuf_get_from_window(w, 0, 0, w.get_width(), w.get_height()).savev(sys.argv[1], 'png', [], [])"
    env = @session.env.merge("GDK_SCALE" => "1")
    system(env, "/usr/bin/python3", "-c", script, file, out: File::NULL, err: File::NULL) && File.exist?(file) ? Picture.new(file) : nil
  end

  def xdotool(*args)
    out, status = Open3.capture2(@session.env, "xdotool", *args)
    status.success? ? out : nil
  end

  # The count's red disc in the panel (along the top, or the bottom): its box, in device pixels.
  def count_in_panel(shot, bottom)
    panel = 40 * @scale
    rows = bottom ? ((shot.height - panel)...shot.height) : (0...panel)
    reds = []
    rows.each do |y|
      (0...shot.width).step(1) do |x|
        r, g, b = shot.rgb(x, y)
        reds << [x, y] if r > 150 && g < 60 && b < 70
      end
    end
    return nil if reds.size < 6 * @scale * @scale

    xs = reds.map(&:first)
    ys = reds.map(&:last)
    box = { x0: xs.min, x1: xs.max, y0: ys.min, y1: ys.max }
    # Light digits inside the disc: the count can be read.
    light = shot.count(box[:x0], box[:y0], box[:x1] + 1, box[:y1] + 1) { |r, g, b| r > 220 && g > 220 && b > 220 }
    light.positive? ? box : nil
  end

  def xfce_card_test(scale, bottom: false)
    start_xfce(scale)
    if bottom
      # The panel moved to the bottom edge, as a user does in its preferences.
      ok = system(@session.env, "xfconf-query", "-c", "xfce4-panel", "-p", "/panels/panel-1/position", "-s",
                  "p=8;x=#{800 * scale};y=#{1000 * scale - 10}", out: File::NULL, err: File::NULL)
      skip "SKIPPED: xfconf-query could not move the panel" unless ok
    end
    start_desktop("DISPLAY" => @session.env["DISPLAY"], "GDK_BACKEND" => "x11", "GDK_SCALE" => scale.to_s)
    shot = nil
    box = E2E.wait_for("the count drawn in Xfce's panel", timeout: 90) do
      shot = x_screenshot("panel")
      shot && count_in_panel(shot, bottom)
    end
    # The picture the count is drawn into is the item's: it sits at the icon's top right.
    icon_right = box[:x1]
    # A real click on the icon, where a user clicks: xfce4-panel sends Activate in its own
    # logical pixels, the pointer's position.
    xdotool("mousemove", ((box[:x0] + box[:x1]) / 2).to_s, ((box[:y0] + box[:y1]) / 2 + 2 * scale).to_s, "click", "1")
    geometry = E2E.wait_for("the card", timeout: 30) do
      id = xdotool("search", "--onlyvisible", "--name", "^Tarnwick Agents$")&.split&.first
      out = id && xdotool("getwindowgeometry", id)
      next nil unless out

      x, y = out[/Position: (-?\d+),(-?\d+)/].scan(/-?\d+/).map(&:to_i)
      w, h = out[/Geometry: (\d+)x(\d+)/].scan(/\d+/).map(&:to_i)
      { x: x, y: y, width: w, height: h }
    end
    # Under the panel, by the icon: the icon's column lies within the card, which is no
    # further right than the screen, and its top edge is the panel's bottom edge.
    assert_equal 380 * scale, geometry[:width], geometry.inspect
    assert_operator geometry[:x], :<=, icon_right, geometry.inspect
    assert_operator geometry[:x] + geometry[:width], :>=, icon_right - 4 * scale, geometry.inspect
    assert_operator geometry[:x] + geometry[:width], :<=, 1600 * scale, geometry.inspect
    # Below a top panel; above a bottom one, where the card's bottom edge is the panel's top
    # edge once its height has settled (checked below).
    unless bottom
      assert_operator geometry[:y], :>=, box[:y1], geometry.inspect
      assert_operator geometry[:y], :<=, 40 * scale, geometry.inspect
    end
    # As tall as its content: the demo's card lists two agents, far less than 480 pixels.
    E2E.wait_for("the card to take its content's height (#{geometry.inspect})", timeout: 30) do
      id = xdotool("search", "--onlyvisible", "--name", "^Tarnwick Agents$")&.split&.first
      out = id && xdotool("getwindowgeometry", id)
      h = out && out[/Geometry: \d+x(\d+)/, 1].to_i
      y = out && out[/Position: -?\d+,(-?\d+)/, 1].to_i
      h && h < 400 * scale && h > 100 * scale && (!bottom || (y + h <= box[:y0] && y + h >= 1000 * scale - 40 * scale))
    end
  end

  def test_xfce_panel_at_scale_1_draws_the_count_and_the_card_opens_by_the_icon = xfce_card_test(1)
  def test_xfce_panel_at_scale_2_draws_the_count_and_the_card_opens_by_the_icon = xfce_card_test(2)
  def test_xfce_panel_at_the_bottom_keeps_the_card_above_it = xfce_card_test(1, bottom: true)
end
