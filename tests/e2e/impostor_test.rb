# frozen_string_literal: true

# Another user of the same computer on Tarnwick's port, as a real second account: one that
# listens on [::1] while Tarnwick runs, and one that reads the instance proof during a run
# and takes the port once Tarnwick has quit. Neither may get a page request, the token, a
# bridge answer or a bearer poll. The window's text is read as a screen reader reads it.
#
#   TARNWICK_APP=<build>/Tarnwick.app tests/gtk/with_display.sh ruby tests/e2e/impostor_test.rb

require "etc"
require_relative "e2e_helper"
require_relative "stand_in"

class ImpostorTest < Minitest::Test
  include E2E::DesktopRuns
  include E2E::ScreenReader

  ACCOUNT = "tarnwick-other"
  STRANGER = "belongs to another user of this computer: #{ACCOUNT}."
  DOCTOR = File.join(E2E::APP, "Contents", "MacOS", "tarnwick-doctor")
  TOOL = File.join(E2E::APP, "Contents", "Resources", "bin", "tarnwick")
  PEERS = ENV.fetch("TARNWICK_TRAY_PEERS", nil)
  STAND_IN = ENV.fetch("TARNWICK_STAND_IN", nil)

  # The page sends the token as a front end does, every 20 ms, and keeps a WebSocket that
  # carries it open, dialling again each time it closes.
  LEAKY_PAGE = <<~JS
    const token = location.hash.slice("#token=".length);
    setInterval(() => {
      fetch("/api/sessions?token=" + token, { headers: { Authorization: "Bearer " + token } }).catch(() => {});
    }, 20);
    const dial = () => {
      const socket = new WebSocket("ws://127.0.0.1:" + location.port + "/live?token=" + token);
      socket.onclose = () => setTimeout(dial, 20);
    };
    dial();
    return "sending";
  JS

  # The same page, which also switches the background service on once the sessions answer
  # (read from the file the test names) says so: the test says so once the stranger waits.
  SWITCHING_PAGE = LEAKY_PAGE.sub(/^return "sending";\n/, <<~JS)
    (async () => {
      for (;;) {
        const answer = await fetch("/api/sessions", { headers: { Authorization: "Bearer " + token } })
          .then((r) => r.text()).catch(() => "");
        if (answer.includes("switch now")) break;
        await new Promise((r) => setTimeout(r, 20));
      }
      await window.tarnwickDesktop.setBackground(true);
    })();
    return "sending";
  JS

  FACTS = <<~JS
    const background = await window.tarnwickDesktop.background();
    return JSON.stringify({ origin: location.origin, hash: location.hash, background: background });
  JS

  # One impostor process and the folder it reports through.
  class Impostor
    attr_reader :state, :pid

    def initialize(account, port, mode)
      @state = Dir.mktmpdir("tarnwick-impostor-")
      script = File.join(@state, "impostor.py")
      FileUtils.cp(File.join(__dir__, "impostor.py"), script)
      entry = Etc.getpwnam(account)
      FileUtils.chown_R(entry.uid, entry.gid, @state)
      @pid = Process.spawn("setpriv", "--reuid=#{entry.uid}", "--regid=#{entry.gid}", "--clear-groups",
                           E2E::ScreenReader::PYTHON, script, "--state", @state, "--port", port.to_s, mode,
                           out: File.join(@state, "out.txt"), err: File.join(@state, "err.txt"))
    end

    def file(name) = File.join(@state, name)
    def has?(name) = File.exist?(file(name))
    def requests = File.exist?(file("requests.log")) ? File.binread(file("requests.log")).split("\r\n----\r\n") : []
    def errors = File.exist?(file("err.txt")) ? File.read(file("err.txt")) : ""

    def wait_for(name)
      E2E.wait_for("the impostor's #{name} (#{errors})") do
        has?(name) || (!E2E.alive?(@pid) && raise(Minitest::Assertion, "the impostor ended: #{errors}"))
      end
    end

    def stop
      Process.kill("KILL", @pid) rescue nil
      Process.wait(@pid) rescue nil
      FileUtils.rm_rf(@state)
    end
  end

  def setup
    super
    @impostors = []
    skip "a second account needs root to make and to run as" unless Process.uid.zero?
    # Before any program of the session asks for it, or activation starts one elsewhere.
    start_accessibility_bus
    return if account_exists?

    # Two tests may make it at the same time; whichever loses finds it made.
    system("useradd", "--system", "--user-group", "--no-create-home", "--shell", "/usr/sbin/nologin", ACCOUNT,
           out: File::NULL, err: File::NULL)
    assert account_exists?, "useradd #{ACCOUNT} failed"
  end

  def teardown
    @impostors.each(&:stop)
    if @peers
      Process.kill("KILL", @peers) rescue nil
      Process.wait(@peers) rescue nil
    end
    Process.kill("KILL", @adopted) rescue nil if @adopted
    @stand_in&.stop
    stop_accessibility_bus
    super
  end

  # The stand-in tray host on the session bus, whose "click" lines choose the item's rows.
  def start_tray_peers(run)
    log = File.join(run.root, "peers.txt")
    reader, @peers_in = IO.pipe
    @peers = Process.spawn(PEERS, in: reader, out: log, err: "#{log}.err")
    lines = -> { File.exist?(log) ? File.readlines(log, chomp: true) : [] }
    E2E.wait_for("the stand-in tray to take its names") { lines.call.include?("ready") }
    lines
  end

  # The card opened from the tray, with the server's menu-bar view.
  def open_the_card(peer_lines)
    E2E.wait_for("the tray menu") { peer_lines.call.any? { |l| l.start_with?("menu ") && l.include?("Show Agents") } }
    @peers_in.puts("click Show Agents")
    @peers_in.flush
    E2E.wait_for("the card to open") { peer_lines.call.any? { |l| l.start_with?("menu ") && l.include?("Hide Agents") } }
  end

  # With our server's page sending the token every 20 ms, a WebSocket open, the card shown,
  # and another account binding 127.0.0.1:<port> every millisecond: `stop` ends the server
  # behind the page. The stranger gets the port within milliseconds, and nothing with the
  # token; the window says what held the port when the lease ended.
  def stranger_takes_the_port_after(run, extra = {}, script: LEAKY_PAGE, shows: ["Tarnwick didn't start", STRANGER])
    lines = PEERS ? start_tray_peers(run) : nil
    run.start({ "TARNWICK_EVAL_JS" => script }.merge(extra))
    assert_equal "sending", run.wait_for_eval
    token = run.token
    open_the_card(lines) if lines
    other = impostor(run.port, "--take")
    other.wait_for("waiting")

    yield
    other.wait_for("ready")
    # What holds the port when the lease ends: nobody yet (the stranger binds a few
    # milliseconds later), or the stranger already.
    E2E.wait_for("a status page (#{page_text(run)[0, 300]}; #{run.stderr[-800..]})", timeout: 90) do
      shown = page_text(run)
      shows.any? { |text| shown.include?(text) }
    end
    refute_token_in(other.requests, token)

    run.signal("TERM")
    assert_equal 0, run.wait_exit.exitstatus
    refute_token_in(other.requests, token)
  end

  %w[KILL TERM].each do |signal|
    define_method("test_a_stranger_who_takes_the_port_after_sig#{signal.downcase}_of_our_server_gets_no_token") do
      run = desktop
      stranger_takes_the_port_after(run) do
        children = run.server_pids
        assert_equal 1, children.size
        Process.kill(signal, children.first)
      end
    end
  end

  # A server Tarnwick found running (started from the command line) and did not start: no
  # exit of a child tells of its end, only the kernel.
  def test_a_stranger_who_takes_the_port_after_an_adopted_server_stops_gets_no_token
    run = desktop
    FileUtils.mkdir_p(run.home)
    @adopted = Process.spawn(run.env, TOOL, "serve", "--port", run.port.to_s, out: File::NULL, err: File::NULL)
    E2E.wait_for("the adopted server's token") { File.exist?(File.join(run.home, "token")) }
    stranger_takes_the_port_after(run) do
      assert_equal [@adopted], run.server_pids, "Tarnwick started no child beside the running server"
      Process.kill("TERM", @adopted)
    end
  end

  # The switch stops our child, and the service's server (under the stand-in user manager)
  # is slow to listen, so the stranger is there first: it takes the port while the page keeps
  # sending and the card is open. Nothing with the token reaches it, the switch finds the
  # stranger is not the service and starts no child beside it, and the window names it.
  def test_a_stranger_who_takes_the_port_during_a_background_switch_gets_no_token
    skip "the stand-in user manager is not built (TARNWICK_STAND_IN)" unless STAND_IN
    run = desktop
    @stand_in = E2E::StandIn.new(run, "TARNWICK_DEMO_START_DELAY" => "3")
    sessions = File.join(run.root, "sessions.json")
    File.write(sessions, '{"sessions":[]}')
    stranger_takes_the_port_after(run, { "TARNWICK_DEMO_SESSIONS" => sessions }, script: SWITCHING_PAGE,
                                       shows: [STRANGER]) do
      assert_equal 1, run.server_pids.size
      File.write("#{sessions}.new", '{"sessions":[],"note":"switch now"}')
      File.rename("#{sessions}.new", sessions)
    end
    assert(@stand_in.calls.any? { |c| c.start_with?("StartUnit") }, "the switch started the service")
    assert_empty run.server_pids.select { |pid| E2E.alive?(pid) }, "no server of ours beside the stranger"
  end

  def account_exists?
    Etc.getpwnam(ACCOUNT)
    true
  rescue ArgumentError
    false
  end

  def impostor(port, mode)
    Impostor.new(ACCOUNT, port, mode).tap { |i| @impostors << i }
  end

  def refute_token_in(requests, token)
    requests.each do |request|
      refute_includes request, token, "a request carried the token"
      refute_match(/^Authorization:/i, request, "a request carried a bearer credential")
    end
  end

  # GLib resolves "localhost" to ::1 first. The page, the bridge and the monitor all use
  # 127.0.0.1, so a listener of another account on [::1]:<port> hears nothing at all, while
  # a bearer poll reaches our own server.
  def test_a_listener_of_another_account_on_the_ipv6_loopback_gets_nothing
    run = desktop
    other = impostor(run.port, "--on-ipv6-loopback")
    E2E.wait_for("the impostor to listen or give up") { other.has?("ready") || other.has?("unavailable") }
    skip "::1 cannot be bound here: #{File.read(other.file('unavailable'))}" if other.has?("unavailable")

    # The demo server reads the sessions answer from this file for each authorised poll; as
    # a FIFO its opening for writing returns once a poll with the token has reached it.
    fifo = File.join(run.root, "sessions.json")
    File.mkfifo(fifo)
    run.start("TARNWICK_EVAL_JS" => FACTS, "TARNWICK_DEMO_SESSIONS" => fifo)

    facts = JSON.parse(run.wait_for_eval)
    assert_equal "http://127.0.0.1:#{run.port}", facts["origin"]
    assert_equal "#token=#{run.token}", facts["hash"]
    assert_equal %w[enabled status], facts["background"].keys.sort, "the bridge answers our own page"

    writer = Thread.new { File.write(fifo, '{"sessions":[]}') }
    assert writer.join(60), "no poll with the token reached our own server"
    # Later polls read a plain file again.
    File.write("#{fifo}.new", '{"sessions":[]}')
    File.rename("#{fifo}.new", fifo)

    assert_empty other.requests, "the listener on ::1 was asked something"
    run.signal("TERM")
    assert_equal 0, run.wait_exit.exitstatus
    assert_empty other.requests
  end

  # The proof is a fixed digest of the token and the token file outlives the server: read
  # during one run and replayed after Quit, it still wins nothing, because the kernel says
  # whose program listens. The next launch ends on the port-in-use page naming the account.
  def test_a_proof_replayed_after_quit_gets_the_port_in_use_page_naming_the_account
    run = desktop
    run.start("TARNWICK_EVAL_JS" => "return 'first run'")
    assert_equal "first run", run.wait_for_eval
    token = run.token
    other = impostor(run.port, "--replay")
    other.wait_for("proof")
    assert_includes File.read(other.file("proof")), '"instance"', "anyone can read the proof while the server runs"

    run.signal("TERM")
    assert_equal 0, run.wait_exit.exitstatus
    other.wait_for("ready")

    doctor = JSON.parse(IO.popen(run.env, [DOCTOR, "--json"], &:read))
    refute doctor["port"]["ok"]
    assert_includes doctor["port"]["detail"],
                    "belongs to another user of this computer, #{ACCOUNT}, and answers with this data folder's instance proof"
    asked_before = other.requests.size

    run.start("TARNWICK_EVAL_JS" => "return 'loaded'")
    text = E2E.wait_for("the port-in-use page naming the account (#{page_text(run)[0, 300]}; #{run.stderr[-800..]})",
                        timeout: 90) do
      shown = page_text(run)
      shown if shown.include?("belongs to another user")
    end
    assert_includes text, "Something else is using port #{run.port}"
    assert_includes text, "The program on port #{run.port} belongs to another user of this computer: #{ACCOUNT}."

    requests = other.requests.drop(asked_before)
    refute_empty requests, "the second launch probed the port"
    requests.each { |request| assert_match(%r{\AGET /api/health HTTP/1\.1\r\n}, request) }
    refute_token_in(other.requests, token)
    assert_empty run.eval_lines, "the server page was never shown"
    assert_empty run.server_pids, "no child is started beside the impostor"

    run.signal("TERM")
    assert_equal 0, run.wait_exit.exitstatus
    refute_token_in(other.requests, token)
  end

  # A foreign program of the user's own is no stranger to the kernel: the proof fails, and
  # the page says what it always said, without naming anyone.
  def test_the_users_own_foreign_program_gets_the_port_in_use_page_as_it_is
    listener = E2E::ForeignListener.new
    run = desktop(port: listener.port)
    FileUtils.mkdir_p(run.home)
    File.write(File.join(run.home, "token"), "#{'f00dfeed' * 4}\n")
    run.start

    text = wait_for_port_in_use_page(run)
    refute_includes text, "another user"
    listener.requests.each { |head| assert_match(%r{\AGET /api/health HTTP/1\.1\r\n}, head) }
    run.signal("TERM")
    assert_equal 0, run.wait_exit.exitstatus
  ensure
    listener&.close
  end
end
