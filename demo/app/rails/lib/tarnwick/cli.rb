# frozen_string_literal: true

module Tarnwick
  # The command-line tool. Every command returns its exit status; nothing raises out of run.
  class Cli
    DEFAULT_PORT = 4747

    USAGE = <<~TEXT
      Usage: tarnwick <command> [arguments]

      Commands:
        serve [--port N]   serve the board on http://127.0.0.1:N until stopped (N defaults to
                           TARNWICK_PORT, else #{DEFAULT_PORT})
        status             tell whether a server answers on TARNWICK_PORT and where the data is
        backup FILE        write a backup of the board and its attachments to FILE
        restore FILE       replace the board and its attachments with a backup made by backup
        version            print the version
        help               print this text

      The data folder is TARNWICK_HOME, or ~/.local/share/Tarnwick when that is not set.
    TEXT
    USAGE_LINE = "usage: tarnwick help | version | status | serve [--port N] | backup FILE | restore FILE"

    def initialize(argv, env: ENV, out: $stdout, err: $stderr)
      @argv = argv
      @env = env
      @out = out
      @err = err
    end

    def run
      command, *args = @argv
      case command
      when nil, "help", "--help", "-h" then help
      when "version", "--version" then version
      when "serve" then serve(args)
      when "status" then status
      when "backup" then backup(args)
      when "restore" then restore(args)
      else usage_error("unknown command #{command.inspect}")
      end
    end

    private

    def help
      @out.print USAGE
      0
    end

    def version
      @out.puts Tarnwick.version
      0
    end

    def serve(args)
      port =
        case args
        in [] then env_port
        in ["--port", text] then parse_port(text)
        in [String => option] if option.start_with?("--port=") then parse_port(option.delete_prefix("--port="))
        else return usage_error("serve takes only --port N")
        end
      return usage_error("the port must be a number from 1 to 65535") unless port

      home = Paths.home(@env)
      Paths.ensure_home(home)
      $stdout.sync = true
      Server.new(port: port, home: home, env: @env, out: @out, err: @err).run
    rescue SystemCallError => e
      @err.puts "tarnwick: cannot use the data folder #{home}: #{e.message}"
      1
    end

    def status
      port = env_port
      return usage_error("TARNWICK_PORT must be a number from 1 to 65535") unless port

      home = Paths.home(@env)
      running = probe(port)
      if running
        version = running == true ? "" : " #{running}"
        @out.puts "Tarnwick#{version} is running on http://127.0.0.1:#{port}."
      else
        @out.puts "Tarnwick is not running on port #{port}."
      end
      @out.puts "Data folder: #{home}"
      running ? 0 : 3
    end

    def backup(args)
      return usage_error("backup takes one file") unless args.size == 1

      file = File.expand_path(args[0])
      count = Backup.create(Paths.home(@env), file)
      @out.puts "Backed up #{plural(count, 'file')} to #{file}."
      0
    rescue Backup::Refused => e
      @err.puts e.message
      1
    end

    # The desktop shows this output to the user as it is, so every outcome is one line.
    def restore(args)
      return usage_error("restore takes one file") unless args.size == 1

      file = File.expand_path(args[0])
      count = Backup.restore(Paths.home(@env), file)
      @out.puts "Restored #{plural(count, 'file')} from #{file}."
      0
    rescue Backup::Refused => e
      @out.puts e.message
      1
    rescue StandardError => e
      @out.puts "Cannot restore: #{e.message.lines.first&.strip}"
      1
    end

    def usage_error(reason)
      @err.puts "tarnwick: #{reason}; #{USAGE_LINE}"
      2
    end

    def env_port
      text = @env["TARNWICK_PORT"]
      text.nil? || text.empty? ? DEFAULT_PORT : parse_port(text)
    end

    def parse_port(text)
      port = Integer(text, 10, exception: false)
      port if port&.between?(1, 65_535)
    end

    # The version a server reports, true for a server that answers without one, or nil.
    def probe(port)
      require "net/http"
      # No proxy: a proxy from the environment would answer for a port on someone else's
      # loopback, or see our requests at all.
      http = Net::HTTP.new("127.0.0.1", port, nil)
      http.open_timeout = 1
      http.read_timeout = 2
      response = http.request(Net::HTTP::Get.new("/api/health"))
      return nil unless response.code == "200"

      body = JSON.parse(response.body.to_s)
      body.is_a?(Hash) && body["version"].is_a?(String) ? body["version"] : true
    rescue JSON::ParserError
      true
    rescue StandardError
      nil
    end

    def plural(count, noun)
      "#{count} #{noun}#{count == 1 ? '' : 's'}"
    end
  end
end
