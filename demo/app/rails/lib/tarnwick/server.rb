# frozen_string_literal: true

module Tarnwick
  Config = Struct.new(:home, :token, :faults, :env, keyword_init: true)

  class << self
    # Set by the server before it loads config.ru, which builds the application from it.
    attr_accessor :config
  end

  # One server run: listen on the loopback port, hand out a fresh token, serve until SIGTERM
  # or until the desktop that started us is gone.
  class Server
    HOST = "127.0.0.1"
    WATCH_INTERVAL = 0.5
    STOP_GRACE = 1.0

    def initialize(port:, home:, env: ENV, out: $stdout, err: $stderr)
      @port = port
      @home = home
      @env = env
      @out = out
      @err = err
      @faults = Faults.from_env(env)
      @parent = ParentWatch.from_env(env)
    end

    def run
      wake, @signal = IO.pipe
      trap_signals
      started = now
      listen_at = started + @faults.start_delay
      exit_at = @faults.exit_after && started + @faults.exit_after
      @out.puts "Tarnwick: waiting #{@faults.start_delay} s before listening" if @faults.start_delay.positive?

      loop do
        if exit_at && now >= exit_at
          @out.puts "Tarnwick: exiting with status #{@faults.exit_status} as TARNWICK_DEMO_EXIT_AFTER asks"
          return @faults.exit_status
        end
        if @parent&.gone?
          @out.puts "Tarnwick: process #{@parent.pid} that started this server is gone; stopping"
          return 0
        end
        if @http.nil? && now >= listen_at
          return 1 unless start_serving
        end
        if @thread && !@thread.alive?
          @err.puts "tarnwick: the HTTP server stopped unexpectedly"
          return 1
        end

        deadlines = [WATCH_INTERVAL]
        deadlines << listen_at - now if @http.nil?
        deadlines << exit_at - now if exit_at
        next unless IO.select([wake], nil, nil, deadlines.min.clamp(0, WATCH_INTERVAL))

        wake.read_nonblock(16, exception: false)
        @out.puts "Tarnwick: stopping on request"
        return 0
      end
    ensure
      stop_serving
    end

    private

    def now
      Process.clock_gettime(Process::CLOCK_MONOTONIC)
    end

    # The handlers only write to a pipe; the main loop does the stopping, outside trap context.
    def trap_signals
      notify = proc { @signal.write_nonblock(".", exception: false) }
      Signal.trap("TERM", @faults.ignore_term? ? "IGNORE" : notify)
      Signal.trap("INT", notify)
    end

    # Binds before the token is written: a second server started on a busy port must fail
    # without replacing the token of the one that is running.
    def start_serving
      # Loaded only now, with the signal handlers already in place: a SIGTERM that arrives
      # while the libraries load still ends the run with status 0.
      require "webrick"
      require "rack"
      require "rack/handler/webrick"
      @http = WEBrick::HTTPServer.new(
        BindAddress: HOST, Port: @port, DoNotReverseLookup: true, AccessLog: [],
        Logger: WEBrick::Log.new(@err, WEBrick::BasicLog::WARN)
      )
      token = TokenStore.new(@home).issue
      DataStore.new(@home).ensure_exists
      Tarnwick.config = Config.new(home: @home, token: token, faults: @faults, env: @env)
      app, = Rack::Builder.parse_file(Paths::CONFIG_RU)
      @http.mount("/", Rack::Handler::WEBrick, app)
      @thread = Thread.new { @http.start }
      @out.puts "Tarnwick #{Tarnwick.version} serving http://#{HOST}:#{@port} (data in #{@home}, pid #{Process.pid})"
      true
    rescue Errno::EADDRINUSE
      @http = nil
      @err.puts "tarnwick: port #{@port} on #{HOST} is already in use"
      false
    rescue SocketError, SystemCallError => e
      @err.puts "tarnwick: cannot serve on #{HOST}:#{@port}: #{e.message}"
      false
    end

    # Requests still in flight get a moment; one that never finishes (a stalled client, the
    # never-answer switch) must not keep the process alive after SIGTERM.
    def stop_serving
      return unless @http

      @http.shutdown
      @thread&.join(STOP_GRACE)
    end
  end
end
