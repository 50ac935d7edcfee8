# frozen_string_literal: true

# The background service, backup restore and the desktop panels of the built program, on a
# private session bus where a stand-in (tests/gtk/stand_in_session.cc) plays systemd's user
# manager, really starting and stopping the unit Tarnwick writes, and the file chooser
# portal, answering every panel with the path the test puts in its answer file. The
# default application for folders is a recorder that writes what it was asked to open.
#
#   TARNWICK_APP=<build>/Tarnwick.app TARNWICK_STAND_IN=<build>/tests/gtk/tarnwick_stand_in_session \
#     tests/gtk/with_display.sh ruby tests/e2e/services_test.rb [-n /name/]

require_relative "e2e_helper"
require_relative "stand_in"
require "digest"
require "net/http"

class ServicesTest < Minitest::Test
  UNIT = "org.tarnwick.Tarnwick.service"

  include E2E::DesktopRuns

  def setup
    super
    @stand_ins = []
    @others = []
    @attributes = []
  end

  def teardown
    # Before the folders go: nothing may remove an immutable file.
    @attributes.each { |path| system("chattr", "-ia", path, out: File::NULL, err: File::NULL) }
    @stand_ins.each(&:stop)
    @others.each do |pid|
      Process.kill("KILL", pid) rescue nil
      Process.wait(pid) rescue nil
    end
    super
  end

  def stand_in(run, extra = {})
    s = E2E::StandIn.new(run, extra)
    @stand_ins << s
    s
  end

  # One run of the program that evaluates `script` in the server page and quits; the
  # script's text, as JSON when it is. A block runs while the program still runs.
  #
  # After a restore, or a switch that hands the port to a server with a new token, the
  # window loads the page again once the page has its answer: a script reads that answer and
  # returns at once, since the document it runs in is about to go. What the program serves
  # afterwards is asked from here.
  def eval_json(run, script, extra = {})
    run.start({ "TARNWICK_EVAL_JS" => script }.merge(extra))
    text = run.wait_for_eval
    yield if block_given?
    run.signal("TERM")
    assert_equal 0, run.wait_exit.exitstatus
    JSON.parse(text)
  rescue JSON::ParserError
    text
  end

  def parent_of(pid) = File.read("/proc/#{pid}/stat").split(") ").last.split(" ")[1].to_i

  def environ(pid) = File.binread("/proc/#{pid}/environ").split("\0")

  def tool(run, *args)
    out = IO.popen(run.env, [File.join(E2E::APP, "Contents/Resources/bin/tarnwick"), *args], err: [:child, :out], &:read)
    [out, $?.exitstatus]
  end

  def health(run) = Net::HTTP.get_response(URI("http://127.0.0.1:#{run.port}/api/health")).code.to_i

  def board_digest(run) = Digest::SHA256.file(File.join(run.home, "tarnwick.db")).hexdigest

  # Switched on, the service's server takes the port over from the child, outlives the
  # window, and is used by the next launch; switched off, the child serves again.
  def test_the_service_takes_the_port_over_and_gives_it_back
    run = desktop
    manager = stand_in(run)
    on = eval_json(run, "return JSON.stringify({ on: await tarnwickDesktop.setBackground(true) });")
    enabled = { "enabled" => true, "status" => "enabled" }
    assert_equal enabled, on["on"]

    unit = File.read(File.join(run.root, "user/.config/systemd/user", UNIT))
    # The unit runs the program in command mode, which checks the bundle and the data folder
    # and sets the tool's own variables before it becomes the tool.
    assert_includes unit, %(ExecStart=:/bin/sh -c 'exec "$0" "$@"' "#{File.join(E2E::APP, "Contents/MacOS/Tarnwick")}" "serve" "--port" "#{run.port}")
    refute_includes unit, "TARNWICK_DESKTOP"
    servers = run.server_pids.select { |pid| E2E.alive?(pid) }
    assert_equal 1, servers.size, "one server once the window has gone"
    service_server = servers.first
    assert_equal manager.pid, parent_of(service_server), "the service's server is the manager's child"
    assert_equal [File.join(E2E::APP, "Contents/Resources/bin/tarnwick"), "serve", "--port", run.port.to_s],
                 E2E.cmdline(service_server).last(4), "command mode became the packaged tool"
    env = environ(service_server)
    assert_includes env, "TARNWICK_DESKTOP=1"
    assert_includes env, "TARNWICK_PORT=#{run.port}"
    assert(env.none? { |e| e.start_with?("TARNWICK_PARENT_PID=") })

    off = eval_json(run, <<~JS)
      const before = await tarnwickDesktop.background();
      const off = await tarnwickDesktop.setBackground(false);
      return JSON.stringify({ before, off });
    JS
    assert_equal enabled, off["before"]
    assert_equal({ "enabled" => false, "status" => "not_registered" }, off["off"])
    refute E2E.alive?(service_server), "the service's server is stopped"
    assert_equal %w[EnableUnitFiles StartUnit StopUnit DisableUnitFiles],
                 manager.calls.map { |c| c.split(" ").first } & %w[EnableUnitFiles StartUnit StopUnit DisableUnitFiles]
  end

  def test_without_a_user_manager_switching_on_fails_and_the_child_serves_again
    run = desktop
    served = nil
    result = eval_json(run, <<~JS) { served = health(run) }
      const before = await tarnwickDesktop.background();
      const on = await tarnwickDesktop.setBackground(true);
      return JSON.stringify({ before, on });
    JS
    assert_equal({ "enabled" => false, "status" => "not_registered" }, result["before"])
    assert_equal({ "enabled" => false, "status" => "not_registered" }, result["on"])
    assert_equal 200, served
  end

  # The reply, and the health of what serves the port once the program has it.
  def restore_in(run)
    served = nil
    result = eval_json(run, "return JSON.stringify({ r: await tarnwickDesktop.restore() });") { served = health(run) }
    result.merge("health" => served)
  end

  # A file that is not a backup is refused by the tool, in its own words, and the board is
  # unchanged; a real backup is restored; both bring the server back.
  def test_restore_refuses_what_is_not_a_backup_and_restores_one_that_is
    run = desktop
    panels = stand_in(run)
    eval_json(run, "return 'first run';")
    unchanged = board_digest(run)
    junk = File.join(run.root, "not-a-backup.txt")
    File.write(junk, "hello\n")
    panels.choose(junk)
    first = restore_in(run)
    assert_equal unchanged, board_digest(run), "a refused file leaves the board as it was"
    refute first["r"]["ok"]
    assert_match(/\S/, first["r"]["error"])
    refute_match(/\A\s|\s\z/, first["r"]["error"])
    assert_equal 200, first["health"]
    assert_includes panels.calls, "OpenFile Choose a Tarnwick backup to restore. The current board is replaced."

    backup = File.join(run.root, "board.tarnwick")
    out, status = tool(run, "backup", backup)
    assert_equal 0, status, out
    panels.choose(backup)
    second = restore_in(run)
    assert_equal({ "ok" => true }, second["r"])
    assert_equal 200, second["health"]

    panels.choose("")
    third = restore_in(run)
    assert_equal({ "ok" => false, "error" => "cancelled" }, third["r"])
  end

  def test_restore_with_the_service_enabled_stops_and_restarts_it
    run = desktop
    manager = stand_in(run)
    backup = File.join(run.root, "board.tarnwick")
    # Any board will do; the one the first run leaves is backed up.
    eval_json(run, "return String(await tarnwickDesktop.setBackground(true).then((s) => s.status));")
    out, status = tool(run, "backup", backup)
    assert_equal 0, status, out
    manager.choose(backup)
    result = restore_in(run)
    assert_equal({ "ok" => true }, result["r"])
    assert_equal 200, result["health"]
    calls = manager.calls.map { |c| c.split(" ").first }
    after_panel = calls[calls.index("OpenFile")..]
    assert_equal %w[StopUnit DisableUnitFiles EnableUnitFiles StartUnit],
                 after_panel & %w[StopUnit DisableUnitFiles EnableUnitFiles StartUnit]
    assert_operator after_panel.index("StopUnit"), :<, after_panel.index("StartUnit")
  end

  # A server that keeps answering after the stop (here one started from a terminal, which
  # the window does not own) is never restored under.
  def test_restore_against_a_server_that_does_not_stop_changes_nothing
    run = desktop
    panels = stand_in(run)
    eval_json(run, "return 'first run';")
    backup = File.join(run.root, "board.tarnwick")
    out, status = tool(run, "backup", backup)
    assert_equal 0, status, out

    other = Process.spawn(run.env, File.join(E2E::APP, "Contents/Resources/bin/tarnwick"), "serve",
                          "--port", run.port.to_s, out: File::NULL, err: File::NULL)
    @others << other
    E2E.wait_for("the terminal's server") do
      Net::HTTP.get_response(URI("http://127.0.0.1:#{run.port}/api/health")).code == "200" rescue false
    end
    before = board_digest(run)
    panels.choose(backup)
    result = restore_in(run)
    assert_equal({ "ok" => false, "error" => "Couldn't stop the server; nothing was restored." }, result["r"])
    assert_equal 200, result["health"]
    assert_equal before, board_digest(run)
    assert E2E.alive?(other)
  end

  # The folder panel answers the chosen folder; reveal and the service settings open
  # folders through the default application, and a path whose folder is missing opens
  # nothing.
  def test_folder_panel_reveal_and_settings
    run = desktop
    panels = stand_in(run)
    user = File.join(run.root, "user")
    record = E2E.install_recorder(run, %w[inode/directory x-scheme-handler/http x-scheme-handler/https
                                           x-scheme-handler/mailto])
    projects = File.join(run.root, "My Projects")
    FileUtils.mkdir_p(projects)
    shown = File.join(projects, "notes.txt")
    File.write(shown, "x")
    panels.choose(projects)
    result = eval_json(run, <<~JS)
      const folder = await tarnwickDesktop.chooseFolder();
      tarnwickDesktop.reveal(#{shown.to_json});
      tarnwickDesktop.reveal("/no/such/folder/file.txt");
      tarnwickDesktop.reveal(#{shown.to_json} + "\\u0000tail");
      tarnwickDesktop.openLoginItems();
      await new Promise((r) => setTimeout(r, 500));
      return JSON.stringify({ folder });
    JS
    assert_equal projects, result["folder"]
    assert_includes panels.calls, "OpenFile directory Choose a Folder"
    lines = E2E.wait_for("both folders to be opened") do
      l = File.exist?(record) ? File.read(record).lines.map(&:chomp) : []
      l.size >= 2 && l
    end
    uris = lines.map { |l| URI::DEFAULT_PARSER.unescape(l.sub(%r{\Afile://}, "")) }
    assert_includes uris, projects
    assert_includes uris, File.join(user, ".config/systemd/user")
    assert_equal 2, uris.size
  end

  # A link with a download attribute ends in the save panel; the chosen file, which exists,
  # is replaced once the download has finished, and nothing is left beside it.
  def test_a_download_link_ends_in_the_save_panel_and_replaces_the_chosen_file
    run = desktop
    panels = stand_in(run)
    target = File.join(run.root, "saved.css")
    File.write(target, "old contents")
    panels.choose(target)
    # The panel starts in the user's download folder, as the XDG folders name it.
    downloads = File.join(run.root, "user", "Fetched Files")
    FileUtils.mkdir_p(downloads)
    FileUtils.mkdir_p(File.join(run.root, "user/.config"))
    File.write(File.join(run.root, "user/.config/user-dirs.dirs"), %(XDG_DOWNLOAD_DIR="$HOME/Fetched Files"\n))
    run.start("TARNWICK_EVAL_JS" => <<~JS)
      const href = document.querySelector("link[rel=stylesheet]").getAttribute("href");
      const a = document.createElement("a");
      a.href = href;
      a.download = "styles.css";
      document.body.append(a);
      a.click();
      const expected = await fetch(href).then((r) => r.text());
      return JSON.stringify({ href, size: new TextEncoder().encode(expected).length, page: location.pathname });
    JS
    result = JSON.parse(run.wait_for_eval)
    assert_equal "/", result["page"]
    E2E.wait_for("the download to replace the file") { File.size(target) == result["size"] }
    run.signal("TERM")
    assert_equal 0, run.wait_exit.exitstatus
    assert_includes panels.calls, "SaveFile Save File name=styles.css folder=#{downloads}"
    assert_equal [File.basename(target)], Dir.children(run.root).grep(/\Asaved/)
  end

  # How each download ended, on the stand-in notification server: a finished one names the
  # file, with "Show in Folder" reaching the stand-in file manager; one whose chosen name is a
  # folder lands beside it under a free name and says so; one whose finished file cannot be
  # renamed to the chosen name keeps what was downloaded and says where; one cancelled in the
  # save panel says nothing.
  #
  # As root no permission stops a rename, so the failing rename is the file system's own
  # refusal: the chosen name is an existing file marked immutable (chattr +i), which nothing
  # may replace, while the folder still takes the download's partial file; and a folder that
  # is append-only (chattr +a). A file system that refuses the attributes skips those rows,
  # saying so.
  def test_downloads_say_how_they_ended_on_the_notification_server
    peers_bin = ENV.fetch("TARNWICK_TRAY_PEERS", nil)
    skip "needs TARNWICK_TRAY_PEERS" unless peers_bin
    log = File.join(Dir.mktmpdir("tarnwick-peers-"), "peers.txt")
    reader, @peers_in = IO.pipe
    peers = Process.spawn(peers_bin, in: reader, out: log, err: "#{log}.err")
    @others << peers
    lines = -> { File.exist?(log) ? File.readlines(log, chomp: true) : [] }
    E2E.wait_for("the stand-in notification server") { lines.call.include?("ready") }
    download = <<~JS
      const href = document.querySelector("link[rel=stylesheet]").getAttribute("href");
      const a = document.createElement("a");
      a.href = href;
      a.download = "styles.css";
      document.body.append(a);
      a.click();
      return "clicked";
    JS
    stuck = lambda do |root|
      target = File.join(root, "stuck.css")
      File.write(target, "the user's own")
      immutable(target) ? target : nil
    end
    # Each case a run of its own: the save panel's answer is read when the panel opens.
    cases = [
      { what: "saved", choose: ->(root) { File.join(root, "saved.css") },
        title: "Downloaded \u201csaved.css\u201d", actions: "default reveal open", at: ->(root) { File.join(root, "saved.css") } },
      { what: "a folder at the chosen name", choose: ->(root) { FileUtils.mkdir_p(File.join(root, "taken.css")).first },
        title: "Downloaded \u201ctaken.css\u201d under another name", actions: "default reveal open",
        at: ->(root) { File.join(root, "taken (2).css") } },
      # Nothing opens a partial file; the user's file at the chosen name is left as it was.
      { what: "a rename that fails", choose: stuck, title: "\u201cstuck.css\u201d could not be put in place",
        actions: "default reveal", at: ->(root) { File.join(root, "stuck.css.part") },
        kept: ->(root) { File.read(File.join(root, "stuck.css")) == "the user's own" } },
      # A folder that takes new files but lets none be renamed or removed (chattr +a): the
      # web engine's own last move, of the file it writes onto our partial one, fails first,
      # and its file, which holds everything, is what is kept.
      { what: "an append-only folder", choose: lambda { |root|
          folder = FileUtils.mkdir_p(File.join(root, "append-only")).first
          append_only(folder) ? File.join(folder, "ao.css") : nil
        }, title: "\u201cao.css\u201d could not be put in place",
        actions: "default reveal", at: ->(root) { File.join(root, "append-only", "ao.css.part.wkdownload") } },
      { what: "cancelled", choose: ->(_) { "" } }
    ]
    refused = []
    cases.each do |c|
      run = desktop
      panels = stand_in(run)
      chosen = c[:choose].call(run.root)
      unless chosen
        refused << c[:what]
        next
      end
      panels.choose(chosen)
      before = lines.call.size
      run.start("TARNWICK_EVAL_JS" => download)
      assert_equal "clicked", run.wait_for_eval, c[:what]
      E2E.wait_for("the save panel (#{c[:what]})") { panels.calls.any? { |l| l.start_with?("SaveFile") } }
      if c[:title]
        notify = E2E.wait_for("the notification (#{c[:what]}: #{lines.call.last(6).inspect})", timeout: 60) do
          lines.call.drop(before).find { |l| l.start_with?("notify ") && l.end_with?(" #{c[:title]}") }
        end
        id = notify.split(" ")[1]
        at = c[:at].call(run.root)
        assert_includes lines.call, "actions #{id} #{c[:actions]}", c[:what]
        assert File.file?(at), "#{c[:what]}: the file is at #{at}"
        assert_operator File.size(at), :>, 0, "#{c[:what]}: what was downloaded is at #{at}"
        # The notification says where the file is: its folder, and the whole path where it
        # is not at the chosen name.
        body = lines.call.find { |l| l.start_with?("body #{id} ") }
        assert_includes body.to_s, c[:at].call(run.root) == chosen ? File.dirname(at) : at, c[:what]
        assert c[:kept].call(run.root), "#{c[:what]}: the file at the chosen name is unchanged" if c[:kept]
        @peers_in.puts("invoke #{id} reveal")
        @peers_in.flush
        uri = "file://#{at.gsub(" ", "%20")}"
        E2E.wait_for("Show in Folder to reach the file manager (#{c[:what]}: #{lines.call.last(4).inspect})") do
          lines.call.include?("show #{uri}")
        end
      end
      run.signal("TERM")
      assert_equal 0, run.wait_exit.exitstatus
      # Nothing else was said: a cancelled download is silent.
      said = lines.call.drop(before).grep(/\Anotify \d+ (Downloaded |\u201c)/)
      assert_equal(c[:title] ? 1 : 0, said.size, "#{c[:what]}: #{said.inspect}")
      # No partial file is left behind, but for the one that holds the data.
      parts = Dir.children(run.root).select { |n| n.end_with?(".part") }
      assert_equal((c[:at] && c[:at].call(run.root).end_with?(".part") ? [File.basename(c[:at].call(run.root))] : []), parts, c[:what])
      # The next run's stand-in takes the portal's names.
      panels.stop
    end
    skip "SKIPPED: this file system refuses the attributes chattr sets (+i, +a), so these cases did not run: #{refused.join(", ")}" unless refused.empty?
  end

  # Lets the folder at `path` take new entries only, to be undone in teardown; false where
  # the file system refuses the attribute.
  def append_only(path)
    return false unless system("chattr", "+a", path, out: File::NULL, err: File::NULL)

    @attributes << path
    true
  end

  # Marks `path` immutable, to be undone in teardown; false where the file system (or the
  # container) refuses the attribute.
  def immutable(path)
    return false unless system("chattr", "+i", path, out: File::NULL, err: File::NULL)

    @attributes << path
    true
  end

  # A file input's request goes to the open panel and comes back with the chosen file.
  def test_a_file_input_gets_the_file_chosen_in_the_panel
    run = desktop
    panels = stand_in(run)
    chosen = File.join(run.root, "attachment.txt")
    File.write(chosen, "twelve bytes")
    panels.choose(chosen)
    result = eval_json(run, <<~JS)
      const input = document.createElement("input");
      input.type = "file";
      input.multiple = true;
      document.body.append(input);
      const changed = new Promise((r) => input.addEventListener("change", () => r()));
      input.click();
      await changed;
      return JSON.stringify({ count: input.files.length, name: input.files[0].name, size: input.files[0].size });
    JS
    assert_equal({ "count" => 1, "name" => "attachment.txt", "size" => 12 }, result)
    assert(panels.calls.any? { |c| c.start_with?("OpenFile") })
  end
end
