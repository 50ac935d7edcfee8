# frozen_string_literal: true

# The built program run through the faults a user's machine really has: a full or read-only
# disk, a server child or a shell killed half-way, a port held by something that is not our
# server, a web process that dies. Each row prints one verdict line,
#
#   fault <row>: PASS | FAIL (<why>) | SKIPPED (<why>)
#
# and fails the run when it fails. Rows that mount file systems need root (CI runs as root);
# without it they say "skipped: needs root".
#
#   TARNWICK_APP=<build>/Tarnwick.app TARNWICK_TRAY_PEERS=<build>/tests/gtk/tarnwick_tray_peers \
#     tests/gtk/with_display.sh ruby tests/faults/faults_test.rb [-n /row/]

require_relative "../e2e/e2e_helper"
require "net/http"

class FaultsTest < Minitest::Test
  include E2E::ScreenReader
  UP = "return 'up'"

  def setup
    @runs = []
    @listeners = []
    @mounts = []
    @bus_parts = []
  end

  def teardown
    # Unmounted first (lazily, while anything still runs there), so the runs' cleanup can
    # remove the folders.
    @mounts.reverse_each { |dir| system("umount", "-l", dir, err: File::NULL) }
    # The stand-ins' files live in the run's folder, which its cleanup removes.
    @bus_parts.reverse_each(&:stop)
    @runs.each(&:cleanup)
    @listeners.each(&:close)
    stop_accessibility_bus
    row = name.delete_prefix("test_")
    verdict =
      if skipped? then "SKIPPED (#{failure.message})"
      elsif passed? then "PASS#{@note ? " (#{@note})" : ""}"
      else "FAIL (#{failure.message.lines.first&.chomp})"
      end
    $stdout.puts "fault #{row}: #{verdict}"
    $stdout.flush
  end

  def desktop(**options)
    run = E2E::Desktop.new(**options)
    @runs << run
    run
  end

  def needs_root!
    skip "skipped: needs root" unless Process.uid.zero?
  end

  # A small tmpfs at `dir`, unmounted at the end of the row. Root in a container that may
  # not mount is as good as no root for these rows.
  def mount_tmpfs(dir, options)
    FileUtils.mkdir_p(dir)
    unless system("mount", "-t", "tmpfs", "-o", options, "tarnwick-fault", dir, err: File::NULL)
      skip "skipped: needs root that may mount a tmpfs"
    end
    @mounts << dir
  end

  def zombie?(pid)
    File.read("/proc/#{pid}/stat").split(") ").last.split(" ").first == "Z"
  rescue SystemCallError
    false
  end

  def gone?(pid) = !File.exist?("/proc/#{pid}")

  # The child has said why it cannot serve (its output goes to the server log) and is gone.
  def child_gave_up?(run)
    File.size?(File.join(run.log_dir, "app-server.log")) && run.server_pids.empty?
  end

  def records(run) = run.crash_files.map { |file| JSON.parse(File.read(file)) }

  # Every file a run left in its data and state folders reads back whole: records as JSON,
  # the shim as its six lines; no temporary file is left beside them.
  def assert_nothing_half_written(run, *folders)
    run.crash_files.each do |file|
      assert_kind_of Hash, JSON.parse(File.read(file)), "#{file} reads as a record"
    end
    shim = File.join(run.home, "bin", "tarnwick")
    if File.exist?(shim)
      lines = File.read(shim).lines
      assert_equal 6, lines.size, "the shim is whole"
      assert_equal "#!/bin/sh\n", lines.first
    end
    ([run.home] + folders).each do |folder|
      leftovers = Dir.glob(File.join(folder, "**", "*")).select { |f| File.basename(f).match?(/\.(?:[A-Za-z0-9]{6}|tmp)\z/) }
      assert_empty leftovers, "temporary files left behind"
    end
  end

  # Ends the run through the orderly path and checks that it went in order.
  def quit(run)
    run.signal("TERM")
    status = run.wait_exit
    assert status.exited?, "an orderly quit: #{status.inspect}"
    assert_equal 0, status.exitstatus
  end

  # ---- Disks ----------------------------------------------------------------------------

  # The data and state folders on a file system with no room left: the launch goes on
  # without its mark, shim, records and window state, the program quits in order, nothing
  # is left half-written, and once there is room again a launch reads everything.
  def test_data_folder_on_a_full_file_system
    needs_root!
    run = desktop
    mount_tmpfs(run.home, "size=256k,mode=0755")
    state = File.join(run.home, "state")
    FileUtils.mkdir_p(state)
    File.write(run.run_mark, "") # a killed run's mark, so a record is due
    filler = File.join(run.home, "filler")
    begin
      File.open(filler, "wb") { |f| loop { f.syswrite("\0" * 4096) } }
    rescue Errno::ENOSPC
      nil
    end

    extra = { "XDG_STATE_HOME" => state }
    run.start(extra.merge("TARNWICK_EVAL_JS" => UP))
    # The server cannot keep its token on a full disk, so no page of it is shown; the
    # run ends on a status page and waits there.
    E2E.wait_for("the server child to give up") { child_gave_up?(run) }
    refute run.exited?, "Tarnwick keeps running on a full disk: #{run.stderr[-500..]}"
    quit(run)
    assert_nothing_half_written(run, state)

    File.delete(filler)
    run.start(extra.merge("TARNWICK_EVAL_JS" => UP))
    assert_equal "up", run.wait_for_eval
    assert_nothing_half_written(run, state)
    records(run).each { |r| assert_includes %w[app server], r["kind"] }
    quit(run)
    assert_nothing_half_written(run, state)
  end

  # The home folder on a full file system and no runtime folder: WebKit would start its bus
  # proxy under bubblewrap with the info file in the cache folder, where bubblewrap cannot
  # write it, and end the program. The probe finds that first, the page process runs
  # unconfined, the server page shows, and the program quits in order.
  def test_home_folder_on_a_full_file_system_without_a_runtime_folder
    needs_root!
    run = desktop
    user = File.join(run.root, "user")
    mount_tmpfs(user, "size=256k,mode=0755")
    filler = File.join(user, "filler")
    begin
      File.open(filler, "wb") { |f| loop { f.syswrite("\0" * 4096) } }
    rescue Errno::ENOSPC
      nil
    end

    run.start("XDG_RUNTIME_DIR" => nil, "TARNWICK_EVAL_JS" => UP)
    assert_equal "up", run.wait_for_eval
    refute run.exited?, "Tarnwick keeps running: #{run.stderr[-500..]}"
    refute_includes run.stderr, "Failed to fully launch dbus-proxy"
    quit(run)
    assert_empty Dir.glob(File.join(user, ".cache", "{.flatpak,webkitgtk}", "*")), "the probe left nothing behind"
  end

  # A data folder nobody may write: no mark, no shim, a server that cannot start; the
  # program shows its status page and quits in order.
  def test_read_only_data_folder
    needs_root!
    run = desktop
    mount_tmpfs(run.home, "ro,size=64k,mode=0755")
    run.start("TARNWICK_EVAL_JS" => UP)
    E2E.wait_for("the server child to give up") { child_gave_up?(run) }
    refute run.exited?, "Tarnwick keeps running: #{run.stderr[-500..]}"
    assert_empty run.eval_lines
    assert_empty Dir.children(run.home)
    quit(run)
  end

  # A log folder nobody may write: the server's output is not captured, and the start goes
  # on to the server page regardless.
  def test_read_only_log_folder
    needs_root!
    run = desktop
    mount_tmpfs(run.log_dir, "ro,size=64k,mode=0755")
    run.start("TARNWICK_EVAL_JS" => UP)
    assert_equal "up", run.wait_for_eval
    assert_empty Dir.children(run.log_dir)
    quit(run)
    assert_empty run.crash_files
  end

  # ---- Processes ------------------------------------------------------------------------

  # Presses Reload (Ctrl+Alt+R) in the main window, as a user would.
  def press_reload
    system("xdotool", "search", "--onlyvisible", "--name", "^Tarnwick$", "windowfocus", "--sync",
           "key", "ctrl+alt+r", out: File::NULL, err: File::NULL)
  end

  # The server child killed with SIGKILL while the window shows its page, three times in one
  # run: each kill leaves exactly one "server" record, the child is reaped (no zombie), no
  # second child appears by itself, and the window goes to the not-started page, from which
  # Reload starts a fresh child. The run then quits in order, with no "app" record.
  def test_server_child_killed_while_its_page_shows
    run = desktop
    run.start("TARNWICK_EVAL_JS" => UP)
    assert_equal "up", run.wait_for_eval
    killed = []
    3.times do |round|
      children = E2E.wait_for("the child of round #{round} to answer") do
        pids = run.server_pids - killed
        pids if pids.size == 1 && answering?(run.port)
      end
      before = run.crash_files.size
      sleep 1.1 if round.positive? # records of one kind in one second share a name
      Process.kill("KILL", children.first)
      killed << children.first

      E2E.wait_for("the crash record of round #{round}") { run.crash_files.size == before + 1 }
      E2E.wait_for("the killed child to be reaped") { gone?(children.first) }
      refute zombie?(children.first)
      assert_empty run.server_pids, "no second child in round #{round}"
      refute run.exited?
      next if round == 2

      # Reload is ignored while a start is still winding down; it is pressed until a fresh
      # child shows up.
      E2E.wait_for("a fresh start after Reload in round #{round}") do
        press_reload
        (run.server_pids - killed).any? || (sleep(0.5) && false)
      end
    end
    quit(run)
    assert_empty run.server_pids
    kinds = records(run).map { |r| r["kind"] }
    assert_equal %w[server server server], kinds
    records(run).each { |r| refute_equal 0, r["exit"] }
  end

  # The shell killed with SIGKILL at each step of the start sequence it can be held at.
  # Each time the server it may have started leaves by itself, and the next launch records
  # exactly one "app" crash and starts cleanly.
  STEPS = {
    # Right after the launch sequence has made the run mark: the bundle check and the
    # first probe run next.
    "bundle_check" => {},
    # A listener that takes the probe and never answers holds the shell in the probe.
    "probes" => { hold_port: true },
    # The child started and held before it listens.
    "child_start" => { env: { "TARNWICK_DEMO_START_DELAY" => "60" }, until: :child },
    # The child answers: the handshake and the token handover come now.
    "token_handover" => { until: :answering }
  }.freeze

  STEPS.each do |step, how|
    define_method("test_shell_killed_at_#{step}") { kill_shell_at(how) }
  end

  def answering?(port)
    Net::HTTP.start("127.0.0.1", port, open_timeout: 1, read_timeout: 1) { |h| h.get("/api/health").code == "200" }
  rescue StandardError
    false
  end

  def kill_shell_at(how)
    run = desktop
    listener = nil
    if how[:hold_port]
      listener = SilentListener.new(run.port)
      @listeners << listener
    end
    run.start(how.fetch(:env, {}))
    E2E.wait_for("the run mark") { File.exist?(run.run_mark) }
    case how[:until]
    when :child then E2E.wait_for("the server child") { run.server_pids.any? }
    when :answering then E2E.wait_for("the server to answer") { answering?(run.port) }
    end
    E2E.wait_for("the listener to take the probe") { listener.connections.positive? } if listener
    orphans = run.server_pids
    run.signal("KILL")
    run.wait_exit
    listener&.close
    E2E.wait_for("the killed run's server to leave", timeout: 40) { (orphans + run.server_pids).uniq.all? { |pid| gone?(pid) || zombie?(pid) } }
    assert File.exist?(run.run_mark), "the killed run leaves its mark"
    assert_empty run.crash_files

    run.start("TARNWICK_EVAL_JS" => UP)
    assert_equal "up", run.wait_for_eval
    assert_equal %w[app], records(run).map { |r| r["kind"] }
    assert_equal 1, run.server_pids.size, "one server, the new run's"
    quit(run)
    assert_equal 1, run.crash_files.size
    assert_empty run.server_pids
  end

  # ---- The port -------------------------------------------------------------------------

  # A loopback listener that is not a server: it accepts, keeps everything it is sent, and
  # then does what `behaviour` says: :silent never answers, :garbage answers with bytes that
  # are not HTTP, :close closes at once.
  class SilentListener
    def initialize(port = 0, behaviour = :silent)
      @server = TCPServer.new("127.0.0.1", port)
      @behaviour = behaviour
      @received = +""
      @connections = 0
      @clients = []
      @lock = Mutex.new
      @thread = Thread.new { serve }
    end

    def port = @server.addr[1]
    def connections = @lock.synchronize { @connections }
    def received = @lock.synchronize { @received.dup }

    def close
      @server.close rescue nil
      @thread.kill
      @thread.join(2)
      @clients.each { |c| c.close rescue nil }
    end

    private

    def serve
      loop do
        client = @server.accept
        @lock.synchronize { @connections += 1 }
        case @behaviour
        when :close then client.close
        when :garbage
          Thread.new(client) do |c|
            read_some(c)
            c.write("\x00\xffSSH-2.0-nothing-you-know\r\n\r\n#{"\x9b" * 512}".b) rescue nil
            c.close rescue nil
          end
        else
          @clients << client
          Thread.new(client) { |c| read_some(c) while !c.closed? }
        end
      end
    rescue IOError, SystemCallError
      nil
    end

    def read_some(client)
      data = client.readpartial(65_536)
      @lock.synchronize { @received << data }
    rescue IOError, SystemCallError
      client.close rescue nil
    end
  end

  # Whatever holds the port, the token is never sent, the window ends on a status page
  # rather than the server's, and the program quits in order.
  %i[silent garbage close].each do |behaviour|
    define_method("test_port_held_by_a_listener_that_#{{ silent: 'never_answers', garbage: 'answers_garbage', close: 'closes_at_once' }[behaviour]}") do
      start_accessibility_bus
      listener = SilentListener.new(0, behaviour)
      @listeners << listener
      run = desktop(port: listener.port)
      FileUtils.mkdir_p(run.home)
      secret = "0ddba11" * 5
      File.write(File.join(run.home, "token"), "#{secret}\n")
      run.start("TARNWICK_EVAL_JS" => UP)

      E2E.wait_for("the probe to reach the listener") { listener.connections.positive? }
      # The kernel shows the user's own listener there: no child is started, which could
      # only fail to listen, and once the start's budget has passed the port-in-use page
      # names the program holding the port (this test's own process).
      text = wait_for_port_in_use_page(run)
      assert_includes text, "(process #{Process.pid})."
      refute run.exited?, "Tarnwick keeps running on its status page"
      assert_empty run.server_pids, "no child is started beside a listener"
      assert_empty run.eval_lines, "the server page never loads"
      refute_includes listener.received, secret
      assert_empty records(run), "no child failed, nothing crashed"
      quit(run)
    end
  end

  # ---- The web engine -------------------------------------------------------------------

  def web_processes(run)
    Dir.glob("/proc/[0-9]*").filter_map do |dir|
      stat = File.read(File.join(dir, "stat"))
      fields = stat.split(") ").last.split(" ")
      pid = File.basename(dir).to_i
      pid if fields[2].to_i == run.pid && E2E.cmdline(pid).first.to_s.end_with?("WebKitWebProcess")
    rescue SystemCallError
      nil
    end
  end

  # The web process killed while the server page shows: the program itself lives on, keeps
  # its server child, shows the page again in a new web process, and quits in order.
  def test_web_process_killed_while_the_server_page_shows
    run = desktop
    run.start("TARNWICK_EVAL_JS" => UP)
    assert_equal "up", run.wait_for_eval
    victims = E2E.wait_for("the web process") { web_processes(run).then { |p| p.empty? ? nil : p } }
    children = run.server_pids
    victims.each { |pid| Process.kill("KILL", pid) }
    E2E.wait_for("the web process to go") { victims.all? { |pid| gone?(pid) || zombie?(pid) } }
    refute run.exited?, "Tarnwick lives on without its web process: #{run.stderr[-500..]}"
    assert_equal children, run.server_pids, "the server child is untouched"
    E2E.wait_for("a new web process for the page") { (web_processes(run) - victims).any? }
    quit(run)
    assert_empty run.server_pids
    assert_empty run.crash_files
  end

  # ---- The session bus ------------------------------------------------------------------

  PEERS = ENV.fetch("TARNWICK_TRAY_PEERS", "")

  # A session bus of the row's own on a socket at a fixed path, so that it can be stopped
  # and started again at the same address. Nothing can be activated on it, so only the
  # row's stand-ins ever own the watcher's and the notification server's names.
  class PrivateBus
    def initialize(dir)
      FileUtils.mkdir_p(dir)
      @dir = dir
      @socket = File.join(dir, "bus")
      @config = File.join(dir, "bus.conf")
      @starts = 0
      File.write(@config, <<~XML)
        <!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
         "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
        <busconfig>
          <type>session</type>
          <listen>unix:path=#{@socket}</listen>
          <auth>EXTERNAL</auth>
          <policy context="default">
            <allow send_destination="*" eavesdrop="true"/>
            <allow eavesdrop="true"/>
            <allow own="*"/>
          </policy>
        </busconfig>
      XML
    end

    def address = "unix:path=#{@socket}"

    # Returns once the bus listens: it prints its address only then.
    def start
      File.delete(@socket) if File.exist?(@socket)
      @starts += 1
      reader, writer = IO.pipe
      @pid = Process.spawn("dbus-daemon", "--config-file=#{@config}", "--nofork", "--nopidfile",
                           "--print-address=#{writer.fileno}", writer => writer,
                           err: File.join(@dir, "bus-#{@starts}.err"))
      writer.close
      line = reader.gets
      reader.close
      raise Minitest::Assertion, "dbus-daemon did not start: #{File.read(File.join(@dir, "bus-#{@starts}.err"))}" unless line
      self
    end

    # The bus ends the way a crashed one does, with no goodbye to anyone on it.
    def stop
      return unless @pid

      Process.kill("KILL", @pid) rescue nil
      Process.wait(@pid) rescue nil
      @pid = nil
    end
  end

  # tests/gtk/tray_peers.cc on a bus: the desktop's watcher and notification server, each
  # call it records printed as a line.
  class Peers
    def initialize(bus, log)
      @log = log
      @pid = Process.spawn({ "DBUS_SESSION_BUS_ADDRESS" => bus.address }, PEERS,
                           out: log, err: "#{log}.err")
      E2E.wait_for("the stand-ins to take their names") do
        lines.include?("ready") || (!E2E.alive?(@pid) && raise(Minitest::Assertion, "the stand-ins ended: #{File.read("#{log}.err")}"))
      end
    end

    def lines = File.exist?(@log) ? File.readlines(@log, chomp: true) : []
    def registrations = lines.grep(/\Aregistered /)
    def labels = lines.grep(/\Alabel /).map { |line| line.delete_prefix("label ") }
    def summaries = lines.grep(/\Anotify /).map { |line| line.split(" ", 3)[2] }

    def stop
      return unless @pid

      Process.kill("KILL", @pid) rescue nil
      Process.wait(@pid) rescue nil
      @pid = nil
    end
  end

  # The answers to the program's sessions polls, handed over through a named pipe that the
  # demo server reads once for every request, so each answer taken is one poll counted.
  class SessionsFeed
    attr_reader :path

    def initialize(path, body)
      File.mkfifo(path)
      @path = path
      @body = body
      @polls = 0
      @lock = Mutex.new
      @thread = Thread.new { feed }
    end

    def polls = @lock.synchronize { @polls }
    def body=(text)
      @lock.synchronize { @body = text }
    end

    def stop
      @thread.kill
      # A feeder waiting for a reader is let go by one.
      File.open(@path, File::RDONLY | File::NONBLOCK).close rescue nil
      @thread.join(5)
    end

    private

    def feed
      loop do
        body = @lock.synchronize { @body }
        begin
          File.open(@path, "w") { |pipe| pipe.write(body) }
        rescue Errno::EPIPE
          next
        end
        @lock.synchronize { @polls += 1 }
        await_reader_gone
      end
    end

    # The server may still hold the pipe open after the answer has ended, and a writer that
    # opened now would add a second answer to the same read. A writer that may not wait
    # is refused while nobody reads.
    def await_reader_gone
      loop do
        File.open(@path, File::WRONLY | File::NONBLOCK).close
        sleep 0.01
      end
    rescue Errno::ENXIO
      nil
    end
  end

  def session(id, provider)
    { "state" => "permission", "approval" => { "id" => id, "summary" => "Run the tests" },
      "provider" => provider, "project" => "tarnwick", "activity_at" => "2020-01-01T00:00:00Z" }
  end

  ASK = "Claude Code is waiting for you"
  ASK_LATER = "Codex is waiting for you"
  LIMIT = "Claude has 10% of its daily limit left"
  OVERVIEW = { "agents" => [
    { "name" => "Claude", "provider" => "claude",
      "limits" => [{ "left" => 10, "window" => "Daily", "resets_at" => "2030-01-01T00:00:00Z" }] },
    { "name" => "Codex", "provider" => "codex", "limits" => [{ "left" => 60, "window" => "Daily" }] }
  ] }.freeze

  # Waits as E2E.wait_for does; a failure says what the stand-ins and the program had seen.
  def await_peers(run, peers, feed, what, &block)
    E2E.wait_for(what, &block)
  rescue Minitest::Assertion => e
    raise Minitest::Assertion, "#{e.message}; the stand-ins saw #{peers.lines.last(8).inspect}; " \
                               "#{feed.polls} polls; stderr: #{run.stderr[-800..] || run.stderr}"
  end

  # Waits until the program has asked for the sessions `count` more times.
  def await_polls(run, feed, count, what)
    from = feed.polls
    E2E.wait_for(what, timeout: 60) do
      raise Minitest::Assertion, "Tarnwick exited while waiting for #{what}: #{run.status.inspect}" if run.exited?

      feed.polls >= from + count
    end
  end

  # The program with its tray item registered and its notifications out, on a bus that then
  # goes away with everything on it; the program must go on polling without it. A new bus
  # comes at the same address with new stand-ins: the item registers with the new watcher
  # and shows the count, the notifications ask the new server what it can do, and a second
  # agent that starts to wait then is announced there. Quit still goes in order. Returns the
  # stand-ins of both buses.
  def bus_goes_away
    skip "skipped: needs the stand-in peers in TARNWICK_TRAY_PEERS" unless File.executable?(PEERS)
    run = desktop
    bus = PrivateBus.new(File.join(run.root, "bus")).start
    @bus_parts << bus
    first = Peers.new(bus, File.join(run.root, "peers-1.txt"))
    @bus_parts << first
    feed = SessionsFeed.new(File.join(run.root, "sessions"), JSON.generate("sessions" => [session(5, "claude")]))
    @bus_parts << feed
    overview = File.join(run.root, "overview.json")
    File.write(overview, JSON.generate(OVERVIEW))
    run.start("DBUS_SESSION_BUS_ADDRESS" => bus.address, "NO_AT_BRIDGE" => "1",
              "TARNWICK_DEMO_SESSIONS" => feed.path, "TARNWICK_DEMO_OVERVIEW" => overview,
              "TARNWICK_EVAL_JS" => UP)
    assert_equal "up", run.wait_for_eval
    await_peers(run, first, feed, "the item to register and show the count") { first.registrations.any? && first.labels.last == " 1" }
    await_peers(run, first, feed, "the request and the limit to be announced") { ([ASK, LIMIT] - first.summaries).empty? }
    children = run.server_pids
    assert_equal 1, children.size

    first.stop
    bus.stop
    await_polls(run, feed, 2, "the polls to go on without a bus")
    refute run.exited?, "Tarnwick lives on without its bus: #{run.stderr[-500..]}"

    bus.start
    second = Peers.new(bus, File.join(run.root, "peers-2.txt"))
    @bus_parts << second
    await_peers(run, second, feed, "the item to register with the new watcher") { second.registrations.any? && second.labels.last == " 1" }
    await_peers(run, second, feed, "the notifications to find the new server") { second.lines.include?("capabilities") }
    feed.body = JSON.generate("sessions" => [session(5, "claude"), session(6, "codex")])
    await_peers(run, second, feed, "the second agent to be announced") { second.summaries.include?(ASK_LATER) && second.labels.last == " 2" }
    # Two polls more: a notification raised twice would have been raised by now.
    await_polls(run, feed, 2, "two more polls")
    refute run.exited?, "Tarnwick lives on with the new bus: #{run.stderr[-500..]}"
    assert_equal children, run.server_pids, "the server child is untouched"

    quit(run)
    assert_empty run.server_pids, "quit stops the server child"
    assert_empty run.crash_files
    [first, second]
  end

  # The watcher goes with its bus; the item registers again, once, with the watcher of the
  # bus that comes back, and shows the count there.
  def test_session_bus_goes_away_under_the_tray_item
    first, second = bus_goes_away
    assert_equal 1, first.registrations.size, "one registration with the first watcher"
    assert_equal 1, second.registrations.size, "one registration with the new watcher"
    assert_equal [" 1", " 2"], second.labels
  end

  # The notification server goes with its bus. A request stays announced while it is
  # pending and a limit window is warned about once per process, so neither is announced
  # again, to the old server or the new one; the agent that starts to wait once the new
  # server is there is announced to it, once.
  def test_session_bus_goes_away_under_notifications
    first, second = bus_goes_away
    assert_equal [ASK, LIMIT].sort, first.summaries.sort
    assert_equal [ASK_LATER], second.summaries
  end
end
