# frozen_string_literal: true

# Shared by the demo server's tests: each test runs the real tool on a free loopback port
# with a data folder of its own, and every process a test starts is ended before it returns.

require "minitest/autorun"
require "digest"
require "fileutils"
require "json"
require "net/http"
require "open3"
require "socket"
require "time"
require "tmpdir"

module DemoSupport
  DEMO = ENV.fetch("TARNWICK_DEMO_ROOT", File.expand_path("../../demo", __dir__))
  TOOL = File.join(DEMO, "bin", "tarnwick")
  VERSION = File.read(File.join(DEMO, "app", "VERSION")).strip
  # The tests' own copy, so a change on the server side alone is caught.
  INSTANCE_PREFIX = "tarnwick-instance:"

  # Nothing from the environment the tests run in may switch a fault on or move the data.
  def self.clean_env(extra = {})
    base = ENV.keys.grep(/\ATARNWICK_/).to_h { |key| [key, nil] }
    base.merge("http_proxy" => nil, "HTTP_PROXY" => nil).merge(extra)
  end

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

  # Polls a condition until it holds; the deadline only bounds a failing test.
  def self.wait_for(what, timeout: 10)
    deadline = Process.clock_gettime(Process::CLOCK_MONOTONIC) + timeout
    loop do
      value = yield
      return value if value
      raise Minitest::Assertion, "gave up waiting for #{what}" if Process.clock_gettime(Process::CLOCK_MONOTONIC) > deadline

      sleep 0.02
    end
  end

  def self.get(port, path, headers = {}, timeout: 2)
    http = Net::HTTP.new("127.0.0.1", port, nil)
    http.open_timeout = timeout
    http.read_timeout = timeout
    request = Net::HTTP::Get.new(path)
    headers.each { |key, value| request[key] = value }
    http.request(request)
  end

  def self.proof(token)
    Digest::SHA256.hexdigest(INSTANCE_PREFIX + token)[0, 32]
  end

  # Runs the tool to completion: [status, stdout, stderr].
  def self.tool(*args, env: {}, timeout: 20)
    Open3.popen3(clean_env(env), TOOL, *args, pgroup: true) do |stdin, stdout, stderr, thread|
      stdin.close
      out = Thread.new { stdout.read }
      err = Thread.new { stderr.read }
      unless thread.join(timeout)
        Process.kill("KILL", -thread.pid)
        thread.join
        raise Minitest::Assertion, "tarnwick #{args.join(' ')} did not finish"
      end
      [thread.value.exitstatus, out.value, err.value]
    end
  end

  # One `tarnwick serve` process.
  class Server
    attr_reader :port, :home, :pid, :status

    def initialize(home:, port: DemoSupport.free_port, env: {}, umask: 0o022)
      @home = home
      @port = port
      @env = env
      @umask = umask
      @logs = Dir.mktmpdir("tarnwick-log-")
    end

    def start
      @pid = Process.spawn(
        DemoSupport.clean_env({ "TARNWICK_HOME" => @home }.merge(@env)),
        TOOL, "serve", "--port", @port.to_s,
        out: stdout_path, err: stderr_path, pgroup: true, umask: @umask
      )
      self
    end

    def stdout_path = File.join(@logs, "stdout")
    def stderr_path = File.join(@logs, "stderr")
    def stdout = File.read(stdout_path)
    def stderr = File.read(stderr_path)
    def token_path = File.join(@home, "token")
    def token = File.read(token_path).strip

    def wait_until_serving
      DemoSupport.wait_for("the server on port #{@port}") do
        raise Minitest::Assertion, "server exited early (#{@status.inspect}): #{stderr}" if exited?

        healthy?
      end
      self
    end

    # The token is written once the port is bound, before any request is answered.
    def wait_for_token
      DemoSupport.wait_for("the token file") do
        raise Minitest::Assertion, "server exited early (#{@status.inspect}): #{stderr}" if exited?

        File.exist?(token_path)
      end
      self
    end

    def healthy?
      DemoSupport.get(@port, "/api/health", {}, timeout: 1).code == "200"
    rescue SystemCallError, Net::OpenTimeout, Net::ReadTimeout, EOFError, IOError
      false
    end

    def get(path, headers = {})
      DemoSupport.get(@port, path, headers)
    end

    def authorized(path)
      get(path, "Authorization" => "Bearer #{token}")
    end

    def exited?
      return true if @status

      _, status = Process.wait2(@pid, Process::WNOHANG)
      @status = status if status
      !@status.nil?
    end

    def wait_exit(timeout: 10)
      DemoSupport.wait_for("the server to exit", timeout: timeout) { exited? }
      @status
    end

    def signal(name)
      Process.kill(name, @pid)
    end

    # SIGTERM, then SIGKILL for the whole group when it does not go, so no test leaves a
    # server behind, whatever state it is in.
    def stop
      return @status if @pid.nil? || exited?

      signal("TERM")
      begin
        wait_exit(timeout: 5)
      rescue Minitest::Assertion
        Process.kill("KILL", -@pid)
        wait_exit
      end
    ensure
      begin
        Process.kill("KILL", -@pid) if @pid
      rescue Errno::ESRCH, Errno::EPERM
        nil
      end
    end

    def cleanup
      stop
      FileUtils.rm_rf(@logs)
    end
  end

  module Fixtures
    def setup
      super
      @scratch = Dir.mktmpdir("tarnwick-test-")
      @servers = []
    end

    def teardown
      @servers.each(&:cleanup)
      FileUtils.rm_rf(@scratch)
      super
    end

    def home(name = "home")
      File.join(@scratch, name)
    end

    def server(**options)
      options[:home] ||= home
      Server.new(**options).tap { |s| @servers << s }
    end

    def serving(**options)
      server(**options).start.wait_until_serving
    end
  end
end
