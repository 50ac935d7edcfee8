# frozen_string_literal: true

# The built desktop program end to end: a real window and web engine on a private display,
# the bundled demo server as its child, and listeners of the test's own on loopback.
#
#   TARNWICK_APP=<build>/Tarnwick.app tests/gtk/with_display.sh ruby tests/e2e/desktop_test.rb [-n /name/]

require_relative "e2e_helper"

class DesktopTest < Minitest::Test
  include E2E::DesktopRuns
  include E2E::ScreenReader
  PAGE_FACTS = <<~JS
    return JSON.stringify({
      title: document.title,
      hash: location.hash,
      origin: location.origin,
      desktop: document.documentElement.classList.contains("is-desktop"),
      version: window.tarnwickDesktop && window.tarnwickDesktop.version,
      frozen: Object.isFrozen(window.tarnwickDesktop),
      history: history.length
    });
  JS

  def setup
    super
    @listeners = []
  end

  def teardown
    super
    @listeners.each(&:close)
    stop_accessibility_bus
  end

  def bundle_version(app = E2E::APP)
    File.read(File.join(app, "Contents", "Info.plist"))[%r{<key>CFBundleShortVersionString</key>\s*<string>([^<]*)</string>}, 1]
  end

  # The child comes up, proves itself, and its page gets the token in the fragment; SIGTERM
  # then stops the child and ends the run in order. Drawn with the processor, the window
  # never set up the toolkit's OpenGL.
  def test_server_page_gets_the_token_and_sigterm_ends_everything
    run = desktop
    shot = File.join(run.root, "shot.png")
    # A file of the user's cache, which the page process must not see.
    user_cache = run.env.fetch("XDG_CACHE_HOME")
    FileUtils.mkdir_p(user_cache)
    planted = File.join(user_cache, "planted-by-the-test")
    File.write(planted, "the user's own")
    run.start("TARNWICK_SNAPSHOT" => shot, "TARNWICK_EVAL_JS" => PAGE_FACTS, "TARNWICK_RENDERER" => "cpu")

    facts = JSON.parse(run.wait_for_eval)
    assert_equal "Tarnwick", facts["title"]
    assert_equal "#token=#{run.token}", facts["hash"]
    assert_match(/\A[0-9a-f]{16,}\z/, run.token)
    assert_equal "http://127.0.0.1:#{run.port}", facts["origin"]
    assert facts["desktop"], "the bridge script marks the document"
    assert_equal bundle_version, facts["version"]
    assert facts["frozen"]
    assert_equal 1, facts["history"], "the warm-up and the loader leave no entry: the first server page has no Back"

    E2E.wait_for("the snapshot") { File.size?(shot) }
    assert_equal "\x89PNG\r\n\x1a\n".b, File.binread(shot, 8)
    assert_equal 1, run.eval_lines.size, "the hooks run once"

    maps = File.read("/proc/#{run.pid}/maps")
    refute_match(/libGLX_mesa|libGLX_nvidia/, maps, "the toolkit set up GLX for a window drawn without it")

    # The page process that drew that page runs in WebKit's sandbox: a mount namespace of
    # its own, a seccomp filter, and no sight of the data folder.
    # Where bubblewrap cannot run at all (a chroot whose root is no mount point, a container
    # without namespaces) the program runs its page process unconfined by design.
    pages = E2E.web_processes(run.pid)
    refute_empty pages, "no page process below #{run.pid}"
    sandbox_works = system("/usr/bin/bwrap", "--die-with-parent", "--unshare-pid", "--unshare-uts",
                           "--ro-bind", "/", "/", "/bin/true", out: File::NULL, err: File::NULL)
    warn "bubblewrap cannot run here: the page process's confinement is not checked" unless sandbox_works
    pages.each do |page|
      next unless sandbox_works

      refute_equal File.readlink("/proc/#{run.pid}/ns/mnt"), File.readlink("/proc/#{page}/ns/mnt"),
                   "page process #{page} shares the program's mount namespace"
      assert_match(/^Seccomp:\s+2$/, File.read("/proc/#{page}/status"), "page process #{page} has no seccomp filter")
      # Of the data folder it sees at most the cache folder the program gave it.
      seen = Dir.exist?("/proc/#{page}/root#{run.home}") ? Dir.children("/proc/#{page}/root#{run.home}") : []
      assert_empty seen - ["cache"], "page process #{page} sees the data folder"
      refute File.exist?("/proc/#{page}/root#{run.home}/token"), "page process #{page} sees the token"
      refute File.exist?("/proc/#{page}/root#{planted}"), "page process #{page} sees the user's cache"
    end

    children = run.server_pids
    assert_equal 1, children.size, "one server child"
    # The server is the user's program: it gets the user's cache folder back.
    environ = File.binread("/proc/#{children.first}/environ").split("\0")
    assert_includes environ, "XDG_CACHE_HOME=#{user_cache}"
    assert File.exist?(run.run_mark)

    run.signal("TERM")
    status = run.wait_exit
    assert status.exited?, "an orderly quit, not death by the signal: #{status.inspect}"
    assert_equal 0, status.exitstatus
    children.each { |pid| refute E2E.alive?(pid), "server child #{pid} is left" }
    refute File.exist?(run.run_mark), "the run mark is removed at quit"
    assert_empty run.crash_files
    refute_includes run.stderr, run.token, "the token is never logged"
    # Nothing the program or its web engine keeps on disk holds the token but its file.
    assert_equal [File.join(run.home, "token")], run.files_holding(run.token)
  end

  # An ordinary program of the user's own on the port, which answers the health path with
  # 404: no child is started (it could only fail to listen), and once the start's budget has
  # passed the port-in-use page names the program and its process.
  def test_a_users_own_program_on_the_port_is_named_and_no_child_starts
    start_accessibility_bus
    port = E2E.free_port
    folder = Dir.mktmpdir("tarnwick-files-")
    holder = Process.spawn("/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1", port.to_s,
                           chdir: folder, out: File::NULL, err: File::NULL)
    begin
      E2E.wait_for("the file server") { (TCPSocket.new("127.0.0.1", port).close || true) rescue false }
      run = desktop(port: port)
      run.start
      text = wait_for_port_in_use_page(run)
      assert_includes text, "The program on port #{port} is python3 (process #{holder})."
      assert_empty run.server_pids, "no child is started beside a listener"
      assert_empty run.crash_files, "no child failed"
      refute run.exited?
    ensure
      Process.kill("KILL", holder) rescue nil
      Process.wait(holder) rescue nil
      FileUtils.rm_rf(folder)
    end
  end

  # A listener that does not prove the token gets nothing of it, and the window ends on
  # the port-in-use page: the server page is never requested from it.
  def test_foreign_listener_never_sees_the_token
    start_accessibility_bus
    listener = E2E::ForeignListener.new
    @listeners << listener
    run = desktop(port: listener.port)
    FileUtils.mkdir_p(run.home)
    secret = "f00dfeed" * 4
    File.write(File.join(run.home, "token"), "#{secret}\n")
    run.start("TARNWICK_EVAL_JS" => PAGE_FACTS, "TARNWICK_SNAPSHOT" => File.join(run.root, "never.png"))

    # Liveness, then the instance proof; then the page that ends the start.
    wait_for_port_in_use_page(run)
    requests = listener.requests
    assert_operator requests.size, :>=, 2, "the two health probes"
    refute run.exited?, "Tarnwick keeps running on the port-in-use page"
    requests.each do |head|
      refute_includes head, secret, "a request carried the token"
      assert_match(%r{\AGET /api/health HTTP/1\.1\r\n}, head)
    end
    assert_empty run.server_pids, "no child is started beside a listener"
    assert_empty run.eval_lines, "the hooks stay idle off the server page"
    refute File.exist?(File.join(run.root, "never.png"))

    run.signal("TERM")
    assert_equal 0, run.wait_exit.exitstatus
  end

  def test_child_that_exits_with_3_leaves_a_server_record
    run = desktop
    run.start("TARNWICK_DEMO_START_DELAY" => "5", "TARNWICK_DEMO_EXIT_AFTER" => "1",
              "TARNWICK_DEMO_EXIT_STATUS" => "3")

    file = E2E.wait_for("a crash record") { run.crash_files.first }
    assert_match(/\d{4}-\d\d-\d\dT\d\d-\d\d-\d\dZ-server\.json\z/, file)
    record = JSON.parse(File.read(file))
    assert_equal "server", record["kind"]
    assert_equal 3, record["exit"]
    assert_equal bundle_version, record["version"]
    assert_kind_of Array, record["log"]
    assert_equal 1, run.crash_files.size
    refute run.exited?

    run.signal("TERM")
    assert_equal 0, run.wait_exit.exitstatus
  end

  # A run that is killed leaves its mark; the next launch records it once, dated with the
  # mark's time, and starts a fresh mark.
  def test_killed_run_is_recorded_once_at_the_next_launch
    run = desktop
    run.start("TARNWICK_EVAL_JS" => "return 'up'")
    assert_equal "up", run.wait_for_eval
    children = run.server_pids

    run.signal("KILL")
    run.wait_exit
    # The demo server leaves by itself once its parent is gone.
    E2E.wait_for("the orphaned server to leave") { children.none? { |pid| E2E.alive?(pid) } }
    assert File.exist?(run.run_mark)
    assert_empty run.crash_files

    # Dated well before now, so the fresh mark's time cannot be the old one's.
    marked = Time.at(Time.now.to_i - 120)
    File.utime(marked, marked, run.run_mark)
    run.start("TARNWICK_EVAL_JS" => "return 'again'")
    assert_equal "again", run.wait_for_eval

    files = run.crash_files
    assert_equal 1, files.size
    stamp = marked.utc.strftime("%Y-%m-%dT%H:%M:%SZ")
    assert_equal "#{stamp.tr(':', '-')}-app.json", File.basename(files.first)
    record = JSON.parse(File.read(files.first))
    assert_equal "app", record["kind"]
    assert_equal stamp, record["at"]
    refute record.key?("exit")
    assert_operator File.mtime(run.run_mark), :>, marked

    run.signal("TERM")
    assert_equal 0, run.wait_exit.exitstatus
    assert_equal 1, run.crash_files.size
  end

  # Under umask 000 what the launch makes is private all the same, and what an earlier
  # careless run left is mended: the data folder loses others' write permission, the log
  # folder becomes private. Links planted at the run mark and at the server log are
  # replaced by files of our own, and what they pointed to keeps its bytes.
  def test_under_umask_000_files_stay_private_and_planted_links_are_not_followed
    run = desktop
    FileUtils.mkdir_p([run.home, run.log_dir])
    File.chmod(0o777, run.home)
    File.chmod(0o777, run.log_dir)
    victims = { run.run_mark => File.join(run.root, "victim-mark"), run.server_log => File.join(run.root, "victim-log") }
    victims.each do |link, target|
      File.write(target, "keep me\n")
      File.symlink(target, link)
    end

    run.start({ "TARNWICK_EVAL_JS" => "return 'up'" }, 0)
    assert_equal "up", run.wait_for_eval

    victims.each do |link, target|
      assert_equal "keep me\n", File.read(target), "#{target} was written through #{link}"
      assert File.file?(link) && !File.symlink?(link), "#{link} is still a link"
    end
    mode = ->(path) { File.lstat(path).mode & 0o7777 }
    assert_equal 0o755, mode[run.home]
    assert_equal 0o700, mode[run.log_dir]
    assert_equal 0o700, mode[File.join(run.home, "bin")]
    assert_equal 0o755, mode[File.join(run.home, "bin", "tarnwick")]
    assert_equal 0o600, mode[run.run_mark]
    assert_equal 0o600, mode[run.server_log]
    # The planted mark counted as one left over, so a record was written too.
    assert_equal 1, run.crash_files.size
    assert_equal 0o700, mode[File.join(run.home, "crashes")]
    assert_equal 0o600, mode[run.crash_files.first]
    # The web engine's folders, and the parents made for them.
    %w[.local .local/share .local/share/Tarnwick].each do |folder|
      assert_equal 0o700, mode[File.join(run.user_folder, folder)], folder
    end
    # Its caches go to Tarnwick's own cache folder, not the user's.
    %w[cache cache/Tarnwick].each { |folder| assert_equal 0o700, mode[File.join(run.home, folder)], folder }
    refute File.exist?(File.join(run.user_folder, ".cache", "Tarnwick"))

    run.signal("TERM")
    assert_equal 0, run.wait_exit.exitstatus
  end

  # The shim is rewritten at every launch and runs the tool through this executable.
  def test_command_shim_runs_the_tool
    run = desktop
    run.start("TARNWICK_EVAL_JS" => "return 'up'")
    run.wait_for_eval
    shim = File.join(run.home, "bin", "tarnwick")
    assert_equal 0o755, File.stat(shim).mode & 0o7777
    lines = File.read(shim).lines
    assert_equal 6, lines.size
    assert_equal "#!/bin/sh\n", lines.first
    assert_includes lines.last, File.join(E2E::APP, E2E::EXECUTABLE)

    out = IO.popen(run.env.merge("TARNWICK_HOME" => nil), [shim, "version"], err: %i[child out], &:read)
    assert $?.success?, out
    assert_equal File.read(File.join(E2E::APP, "Contents", "Resources", "app", "VERSION")).strip, out.strip

    run.signal("TERM")
    assert_equal 0, run.wait_exit.exitstatus
  end

  # The version goes into the bridge script as a string literal: quotes, backslashes,
  # control characters and a closing script tag come out in the page as they went in.
  def test_version_with_quotes_and_backslashes_reaches_the_page_intact
    copy = Dir.mktmpdir("tarnwick-e2e-bundle-")
    begin
      FileUtils.cp_r(E2E::APP, copy)
      app = File.join(copy, File.basename(E2E::APP))
      plist = File.join(app, "Contents", "Info.plist")
      version = "9.9 \"double\" 'single' back\\slash\ttab\nline </script>"
      xml = version.gsub("&", "&amp;").gsub("<", "&lt;").gsub(">", "&gt;")
      text = File.read(plist).sub(%r{(<key>CFBundleShortVersionString</key>\s*<string>)[^<]*(</string>)}) { "#{$1}#{xml}#{$2}" }
      File.write(plist, text)

      run = desktop(app: app)
      run.start("TARNWICK_EVAL_JS" => PAGE_FACTS)
      facts = JSON.parse(run.wait_for_eval)
      assert_equal version, facts["version"]
      assert facts["desktop"]

      run.signal("TERM")
      assert_equal 0, run.wait_exit.exitstatus
    ensure
      FileUtils.rm_rf(copy)
    end
  end
end
