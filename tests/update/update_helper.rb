# frozen_string_literal: true

# Shared by the updater's end-to-end tests: a copy of the built Tarnwick.app installed in a
# temporary folder as version 0.1.0 with a key made for the run, releases built from the
# same bundle, a tiny HTTP server on loopback that serves feeds and archives (or cuts
# them short), and a snapshot of the installed folder to prove a refusal changed nothing.

require "minitest/autorun"
require "digest"
require "fileutils"
require "json"
require "open3"
require "socket"
require "tmpdir"
require "zlib"

module UpdateE2E
  SOURCE_APP = ENV.fetch("TARNWICK_APP") { abort "TARNWICK_APP must name the built Tarnwick.app" }
  IDENTIFIER = "org.tarnwick.Tarnwick"
  HELPER = File.join("Contents", "MacOS", "tarnwick-update")

  def self.now = Process.clock_gettime(Process::CLOCK_MONOTONIC)

  # Polls until the block gives a true value; the deadline only bounds a failing test.
  def self.wait_for(what, timeout: 60)
    deadline = now + timeout
    loop do
      value = yield
      return value if value
      raise Minitest::Assertion, "gave up waiting for #{what}" if now > deadline

      sleep 0.05
    end
  end

  def self.plist(version:, identifier: IDENTIFIER, key: nil, feed: nil)
    entries = +""
    entries << "\t<key>TarnwickUpdatePublicKey</key>\n\t<string>#{key}</string>\n" if key
    entries << "\t<key>TarnwickUpdateFeedURL</key>\n\t<string>#{feed}</string>\n" if feed
    <<~PLIST
      <?xml version="1.0" encoding="UTF-8"?>
      <plist version="1.0">
      <dict>
      \t<key>CFBundleExecutable</key>
      \t<string>Tarnwick</string>
      \t<key>CFBundleIdentifier</key>
      \t<string>#{identifier}</string>
      \t<key>CFBundleShortVersionString</key>
      \t<string>#{version}</string>
      #{entries}</dict>
      </plist>
    PLIST
  end

  # A copy of the built bundle at `dir`/Tarnwick.app with the given information dictionary.
  def self.bundle(dir, version:, **plist_options)
    FileUtils.mkdir_p(dir)
    app = File.join(dir, "Tarnwick.app")
    system("cp", "-a", SOURCE_APP, app, exception: true)
    File.write(File.join(app, "Contents", "Info.plist"), plist(version: version, **plist_options))
    yield app if block_given?
    app
  end

  def self.tar_gz(dir, out)
    system("tar", "-C", dir, "-czf", out, "Tarnwick.app", exception: true)
    out
  end

  # A gzipped ustar archive written entry by entry, for entries tar itself would not make.
  # Each entry: [name, type flag, contents or link target].
  def self.crafted_archive(out, entries)
    data = +"".b
    entries.each do |name, type, payload|
      body = type == "0" ? payload.to_s.b : "".b
      link = type == "0" ? "" : payload.to_s
      header = [
        name, format("%07o", type == "5" ? 0o755 : 0o644), format("%07o", 0), format("%07o", 0),
        format("%011o", body.bytesize), format("%011o", 0), " " * 8, type, link,
        "ustar", "00", "", "", format("%07o", type == "3" ? 1 : 0), format("%07o", type == "3" ? 3 : 0), ""
      ].pack("a100a8a8a8a12a12a8a1a100a6a2a32a32a8a8a155")
      header += "\0" * (512 - header.bytesize)
      checksum = header.bytes.sum
      header[148, 8] = format("%06o\0 ", checksum)
      data << header << body << ("\0" * ((512 - body.bytesize % 512) % 512))
    end
    data << ("\0" * 1024)
    Zlib::GzipWriter.open(out) { |gz| gz.write(data) }
    out
  end

  # Every entry below `root` with its type, mode and contents (or link target).
  def self.snapshot(root)
    Dir.glob("**/*", File::FNM_DOTMATCH, base: root).reject { |p| File.basename(p) == "." }.sort.map do |rel|
      path = File.join(root, rel)
      st = File.lstat(path)
      what = if st.symlink? then "-> #{File.readlink(path)}"
             elsif st.file? then Digest::SHA256.file(path).hexdigest
             else st.ftype
             end
      [rel, st.mode, what]
    end
  end

  # Answers GET requests from a table of routes; a route may cut its body short.
  class TinyServer
    def initialize
      @routes = {}
      @server = TCPServer.new("127.0.0.1", 0)
      @thread = Thread.new do
        loop do
          client = @server.accept
          Thread.new(client) { |c| serve(c) }
        end
      rescue IOError
        nil
      end
    end

    def port = @server.addr[1]
    def url(path) = "http://127.0.0.1:#{port}#{path}"

    def route(path, body: "", status: 200, headers: {}, cut: nil)
      @routes[path] = { body: body.b, status: status, headers: headers, cut: cut }
    end

    def close
      @server.close
      @thread.join
    end

    private

    def serve(client)
      request = client.gets or return
      path = request.split(" ")[1]
      while (line = client.gets) && line != "\r\n"; end
      r = @routes[path] || { body: "not here".b, status: 404, headers: {}, cut: nil }
      head = +"HTTP/1.1 #{r[:status]} Answer\r\nContent-Length: #{r[:body].bytesize}\r\nConnection: close\r\n"
      r[:headers].each { |k, v| head << "#{k}: #{v}\r\n" }
      client.write(head + "\r\n")
      client.write(r[:cut] ? r[:body].byteslice(0, r[:cut]) : r[:body])
    rescue SystemCallError, IOError
      nil
    ensure
      client.close
    end
  end

  # Everything a test needs: a key, the installed 0.1.0 copy, a server, and the helper's
  # environment (its own state folder and home, no display unless one is given).
  class Fixture
    attr_reader :dir, :apps, :installed, :server, :key, :public_key, :state, :env

    def initialize(display: false)
      @dir = Dir.mktmpdir("tarnwick-update-e2e")
      @server = TinyServer.new
      @key = File.join(@dir, "key.pem")
      system("openssl", "genpkey", "-algorithm", "ed25519", "-out", @key, exception: true)
      @apps = File.join(@dir, "apps")
      @state = File.join(@dir, "state")
      @installed = UpdateE2E.bundle(@apps, version: "0.1.0")
      @public_key = helper_output("public-key", "--key", @key).strip
      install_plist(key: @public_key)
      @env = {
        "TARNWICK_HOME" => File.join(@dir, "data"),
        "TARNWICK_LOG_DIR" => @state,
        "XDG_STATE_HOME" => File.join(@dir, "xdg-state"),
        "XDG_DATA_HOME" => File.join(@dir, "xdg-data"),
        "XDG_CONFIG_HOME" => File.join(@dir, "xdg-config"),
        "XDG_CACHE_HOME" => File.join(@dir, "xdg-cache"),
        "HOME" => @dir,
      }
      return if display

      # A bundle the helper starts again must not reach for a display.
      @env["DISPLAY"] = nil
      @env["WAYLAND_DISPLAY"] = nil
    end

    def install_plist(version: "0.1.0", key: @public_key, feed: @server.url("/feed.json"))
      File.write(File.join(@installed, "Contents", "Info.plist"), UpdateE2E.plist(version: version, key: key, feed: feed))
    end

    def close
      stop_own_processes
      @server.close
      FileUtils.chmod_R("u+w", @dir)
      FileUtils.rm_rf(@dir)
    end

    def helper(*args, app: @installed)
      Open3.capture3(@env, File.join(app, HELPER), *args)
    end

    def helper_output(*args)
      out, err, status = Open3.capture3(File.join(@installed, HELPER), *args)
      raise "#{args.first} failed: #{err}" unless status.success?

      out
    end

    # Builds a release archive from a copy of the bundle, serves it, and serves a feed
    # signed with `key` for it. Returns the archive's bytes.
    def publish(version: "0.2.0", bundle_version: version, identifier: nil, key: @key, archive: nil, notes: "")
      unless archive
        release_dir = Dir.mktmpdir("release", @dir)
        UpdateE2E.bundle(release_dir, version: bundle_version, key: @public_key, feed: @server.url("/feed.json")) do |app|
          yield app if block_given?
        end
        archive = UpdateE2E.tar_gz(release_dir, File.join(@dir, "release-#{File.basename(release_dir)}.tar.gz"))
        FileUtils.rm_rf(release_dir)
      end
      notes_file = File.join(@dir, "notes.txt")
      File.write(notes_file, notes)
      args = ["sign", "--key", key, "--archive", archive, "--url", @server.url("/release.tar.gz"),
              "--version", version, "--notes", notes_file]
      args += ["--identifier", identifier] if identifier
      feed = helper_output(*args)
      @feed = JSON.parse(feed)
      bytes = File.binread(archive)
      @server.route("/feed.json", body: feed)
      @server.route("/release.tar.gz", body: bytes)
      bytes
    end

    # The feed last published, as a hash a test may alter and serve again.
    def feed = @feed.dup

    def serve_feed(hash) = @server.route("/feed.json", body: JSON.generate(hash))

    def leftovers = Dir.children(@apps).grep(/tarnwick-update/)

    # Runs the desktop's first step and hands back the prepared work folder.
    def prepare
      out, err, status = helper("prepare")
      raise Minitest::Assertion, "prepare failed: #{out}#{err}" unless status.success?

      JSON.parse(out.lines.last).fetch("prepared")
    end

    def state_file(name) = File.join(@state, name)

    # Processes started for this fixture (they inherit its data folder).
    def own_pids
      needle = "TARNWICK_HOME=#{@env["TARNWICK_HOME"]}"
      Dir.glob("/proc/[0-9]*").filter_map do |proc_dir|
        File.basename(proc_dir).to_i if File.binread(File.join(proc_dir, "environ")).split("\0").include?(needle)
      rescue SystemCallError
        nil
      end - [Process.pid]
    end

    def stop_own_processes
      pids = own_pids
      pids.each { |pid| Process.kill("TERM", pid) rescue nil }
      UpdateE2E.wait_for("the fixture's processes to end", timeout: 60) { (own_pids & pids).empty? }
    end
  end
end
