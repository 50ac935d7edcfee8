# frozen_string_literal: true

# Shared by the end-to-end tests of the desktop program: each test runs the built
# Tarnwick.app (under tests/gtk/with_display.sh, which provides the display and the session
# bus) on a free loopback port, with a data folder, a log folder, a home and XDG folders of
# its own. Every process a test starts is ended before the test returns, whatever happened.

require "minitest/autorun"
require "fileutils"
require "json"
require "socket"
require "time"
require "tmpdir"

module E2E
  APP = ENV.fetch("TARNWICK_APP") { abort "TARNWICK_APP must name the built Tarnwick.app" }
  EXECUTABLE = File.join("Contents", "MacOS", "Tarnwick")

  # A port that stays ours for the rest of the test run. A port merely found free and let go
  # can be taken by any other program before the server binds it, and the server then ends
  # with "port in use". The socket stays bound, with SO_REUSEADDR and without listening:
  # bind(0) and outgoing connections pass such a port over, while the server, which binds
  # with SO_REUSEADDR too, can still listen on it.
  RESERVED_PORTS = []
  RESERVED_PORTS_LOCK = Mutex.new

  def self.free_port
    socket = Socket.new(:INET, :STREAM)
    socket.setsockopt(:SOCKET, :REUSEADDR, true)
    socket.bind(Addrinfo.tcp("127.0.0.1", 0))
    RESERVED_PORTS_LOCK.synchronize { RESERVED_PORTS << socket }
    socket.local_address.ip_port
  end

  def self.now = Process.clock_gettime(Process::CLOCK_MONOTONIC)

  # Polls until the block gives a true value; the deadline only bounds a failing test.
  def self.wait_for(what, timeout: 30)
    deadline = now + timeout
    loop do
      value = yield
      return value if value
      raise Minitest::Assertion, "gave up waiting for #{what}" if now > deadline

      sleep 0.05
    end
  end

  # Processes whose environment carries `name`=`value` (the server child inherits the data
  # folder in TARNWICK_HOME, which is unique to each run).
  def self.pids_with_env(name, value)
    needle = "#{name}=#{value}"
    Dir.glob("/proc/[0-9]*").filter_map do |dir|
      env = File.binread(File.join(dir, "environ")).split("\0")
      File.basename(dir).to_i if env.include?(needle)
    rescue SystemCallError
      nil
    end
  end

  def self.cmdline(pid)
    File.binread("/proc/#{pid}/cmdline").split("\0")
  rescue SystemCallError
    []
  end

  # Every process below `pid`, children first found first.
  def self.descendants(pid)
    parents = Dir.glob("/proc/[0-9]*/stat").filter_map do |stat|
      fields = File.read(stat).split(") ").last.split(" ")
      [File.basename(File.dirname(stat)).to_i, fields[1].to_i]
    rescue SystemCallError
      nil
    end
    found = []
    frontier = [pid]
    until frontier.empty?
      children = parents.select { |_, parent| frontier.include?(parent) }.map(&:first)
      found.concat(children)
      frontier = children
    end
    found
  end

  # The web engine's page processes started by `pid` (their name is cut at 15 characters).
  def self.web_processes(pid)
    descendants(pid).select do |child|
      File.read("/proc/#{child}/comm").strip == "WebKitWebProces"
    rescue SystemCallError
      false
    end
  end

  def self.alive?(pid)
    Process.kill(0, pid)
    # A zombie of ours is as good as gone.
    File.read("/proc/#{pid}/stat").split(") ").last.split(" ").first != "Z"
  rescue SystemCallError
    false
  end

  # One run of the desktop program and the folders it works in.
  class Desktop
    attr_reader :root, :home, :log_dir, :port, :pid
    # The bundle the next start runs, which a test may move to another place.
    attr_accessor :app

    def initialize(port: E2E.free_port, app: APP)
      @root = Dir.mktmpdir("tarnwick-e2e-")
      @home = File.join(@root, "home")
      @log_dir = File.join(@root, "logs")
      @port = port
      @app = app
      @pid = nil
      @runs = 0
    end

    def env(extra = {})
      user = File.join(@root, "user")
      base = ENV.keys.grep(/\ATARNWICK_/).to_h { |key| [key, nil] }
      base.merge(
        "HOME" => user,
        "XDG_DATA_HOME" => File.join(user, ".local/share"),
        "XDG_STATE_HOME" => File.join(user, ".local/state"),
        "XDG_CONFIG_HOME" => File.join(user, ".config"),
        "XDG_CACHE_HOME" => File.join(user, ".cache"),
        "TARNWICK_HOME" => @home,
        "TARNWICK_LOG_DIR" => @log_dir,
        "TARNWICK_PORT" => @port.to_s,
        "http_proxy" => nil, "HTTP_PROXY" => nil, "no_proxy" => "*"
      ).merge(extra)
    end

    # Starts the program in a process group of its own, so that whatever it started can be
    # ended with it if the test fails half-way.
    # `umask`, when given, is the one the program starts with.
    def start(extra = {}, umask = nil)
      raise "already running" if @pid && E2E.alive?(@pid)

      @runs += 1
      FileUtils.mkdir_p(File.join(@root, "user"))
      @out = File.join(@root, "out-#{@runs}.txt")
      @err = File.join(@root, "err-#{@runs}.txt")
      options = { out: @out, err: @err, pgroup: true, unsetenv_others: false }
      options[:umask] = umask if umask
      # The program's own path as argv[0], never a shell command line: a bundle path may
      # hold spaces and quotes.
      executable = File.join(@app, EXECUTABLE)
      @pid = Process.spawn(env(extra), [executable, executable], **options)
      @status = nil
      self
    end

    def stdout = File.exist?(@out) ? File.read(@out) : ""
    def stderr = File.exist?(@err) ? File.read(@err) : ""

    def eval_lines = stdout.lines.grep(/\Aeval: /).map { |line| line.delete_prefix("eval: ").chomp }

    def wait_for_eval(timeout: 60)
      E2E.wait_for("the eval line (stderr: #{stderr[-2000..] || stderr})", timeout: timeout) do
        eval_lines.first || (exited? && raise(Minitest::Assertion, "Tarnwick exited: #{@status.inspect}\n#{stderr}"))
      end
    end

    def exited?
      return true if @status
      return false unless @pid

      _, status = Process.waitpid2(@pid, Process::WNOHANG)
      @status = status if status
      !@status.nil?
    end

    def status = @status

    def signal(name) = Process.kill(name, @pid)

    def wait_exit(timeout: 40)
      E2E.wait_for("Tarnwick to exit", timeout: timeout) { exited? }
      @status
    end

    def run_mark = File.join(@home, "app.running")
    def server_log = File.join(@log_dir, "app-server.log")
    def user_folder = File.join(@root, "user")

    # Every file under the user's home (with its XDG folders), the data folder and the log
    # folder that holds `text`.
    def files_holding(text)
      [user_folder, @home, @log_dir].flat_map { |top| Dir.glob(File.join(top, "**", "*"), File::FNM_DOTMATCH) }
                                    .uniq.select { |path| File.file?(path) && !File.symlink?(path) }
                                    .select { |path| File.binread(path).include?(text) }.sort
    end
    def token = File.read(File.join(@home, "token")).strip
    def crash_files = Dir.glob(File.join(@home, "crashes", "*.json")).sort

    # Server children of this run: they carry its data folder and the "serve" command.
    def server_pids
      E2E.pids_with_env("TARNWICK_HOME", @home).select { |pid| E2E.cmdline(pid).include?("serve") }
    end

    # Ends everything this run started: the program's group, then any server child that
    # left it. Called from every test's teardown.
    def cleanup
      if @pid && !exited?
        Process.kill("KILL", -@pid) rescue nil
        wait_exit(timeout: 10) rescue nil
      end
      Process.kill("KILL", -@pid) rescue nil if @pid
      server_pids.each { |pid| Process.kill("KILL", pid) rescue nil }
      E2E.wait_for("the server children to go", timeout: 10) { server_pids.none? { |pid| E2E.alive?(pid) } } rescue nil
      FileUtils.rm_rf(@root)
    end
  end

  # A loopback HTTP listener that is not Tarnwick's server: it answers every request with
  # 200 and a JSON body, and keeps every request it read, head and all.
  class ForeignListener
    attr_reader :port

    # On `port`, or on a free one.
    def initialize(port = 0)
      @server = TCPServer.new("127.0.0.1", port)
      @port = @server.addr[1]
      @requests = []
      @lock = Mutex.new
      @thread = Thread.new { serve }
    end

    def requests = @lock.synchronize { @requests.dup }

    def close
      @server.close rescue nil
      @thread.kill
      @thread.join(2)
    end

    private

    def serve
      loop do
        client = @server.accept
        begin
          head = +""
          while (line = client.gets) && line != "\r\n"
            head << line
          end
          @lock.synchronize { @requests << head }
          body = '{"status":"ok"}'
          client.write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n" \
                       "Content-Length: #{body.bytesize}\r\nConnection: close\r\n\r\n#{body}")
        rescue IOError, SystemCallError
          nil
        ensure
          client.close rescue nil
        end
      end
    rescue IOError, SystemCallError
      nil
    end
  end

  # The desktop runs of one test, every one cleaned up when the test ends. Included by the
  # end-to-end test classes; a class with more to clean up calls super first in setup and
  # last in teardown.
  module DesktopRuns
    def setup
      @runs = []
    end

    def teardown
      @runs.each(&:cleanup)
    end

    def desktop(**options)
      run = E2E::Desktop.new(**options)
      @runs << run
      run
    end
  end

  # What the window's web document says, read from outside as a screen reader reads it:
  # the one way to see which page a run shows without a hook on the server page.
  module ScreenReader
    # Debian's own interpreter, which has python3-gi (and which a second account can run).
    PYTHON = "/usr/bin/python3"
    PAGE_TEXT = File.join(__dir__, "page_text.py")

    # The accessibility bus of this test's session. Left to activation it would put its
    # socket in ~/.cache/at-spi, which every session of the same user shares (and the first
    # session to end removes); started here it goes to a runtime folder of the test's own.
    def start_accessibility_bus
      runtime = Dir.mktmpdir("tarnwick-a11y-")
      pid = Process.spawn({ "XDG_RUNTIME_DIR" => runtime }, "/usr/libexec/at-spi-bus-launcher",
                          out: File::NULL, err: File::NULL)
      @reader = { pid: pid, runtime: runtime }
      E2E.wait_for("the accessibility bus") do
        IO.popen(%w[dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus
                    org.freedesktop.DBus.NameHasOwner string:org.a11y.Bus], err: File::NULL, &:read).include?("true")
      end
      # The registry starts on the first question. A program that registers while it is
      # still starting may give up for good, so it is made to answer before Tarnwick starts.
      E2E.wait_for("the accessibility registry", timeout: 60) do
        system({ "XDG_RUNTIME_DIR" => runtime }, PYTHON, PAGE_TEXT, "0", out: File::NULL, err: File::NULL)
      end
    end

    def stop_accessibility_bus
      return unless @reader

      Process.kill("TERM", @reader[:pid]) rescue nil
      Process.wait(@reader[:pid]) rescue nil
      FileUtils.rm_rf(@reader[:runtime])
      @reader = nil
    end

    # The text of the document the window shows, one accessible's text a line.
    def page_text(run)
      IO.popen({ "XDG_RUNTIME_DIR" => @reader[:runtime] }, [PYTHON, PAGE_TEXT, run.pid.to_s],
               err: ENV["DEBUG16"] ? $stderr : File::NULL, &:read)
    end

    # Waits for the port-in-use page, which is where a run ends beside a listener that is
    # not its own server; gives its text.
    def wait_for_port_in_use_page(run)
      E2E.wait_for("the port-in-use page", timeout: 90) do
        shown = page_text(run)
        shown if shown.include?("Something else is using port #{run.port}")
      end
    end
  end

  # Makes a recorder the run's default application for `types` (MIME types and URL
  # schemes), in the run's own XDG folders, and returns the file it writes each opened
  # address to, one a line; the environment it was started with goes to the same name
  # with ".env" added.
  def self.install_recorder(run, types)
    user = File.join(run.root, "user")
    apps = File.join(user, ".local/share/applications")
    FileUtils.mkdir_p(apps)
    record = File.join(run.root, "opened.txt")
    File.write(File.join(apps, "recorder.desktop"), <<~DESKTOP)
      [Desktop Entry]
      Type=Application
      Name=Recorder
      Exec=sh -c 'env >> #{record}.env; printf "%%s\\n" "$1" >> #{record}' sh %u
      MimeType=#{types.join(";")};
    DESKTOP
    FileUtils.mkdir_p(File.join(user, ".config"))
    File.write(File.join(user, ".config/mimeapps.list"),
               "[Default Applications]\n" + types.map { |t| "#{t}=recorder.desktop\n" }.join)
    record
  end
end
