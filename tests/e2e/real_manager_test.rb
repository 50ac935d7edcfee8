# frozen_string_literal: true

# The background service of the built program against a real systemd user manager (see
# user_manager.rb): switched on and off, across launches, masked by the user, written from
# an older bundle path, and failing; and the units Tarnwick writes for odd bundle paths,
# started for real. Each test has a manager, cgroup, runtime folder and port of its own.
#
#   TARNWICK_APP=<build>/Tarnwick.app TARNWICK_RENDER_UNIT=<build>/tests/gtk/tarnwick_render_unit \
#     tests/gtk/with_display.sh ruby tests/e2e/real_manager_test.rb [-n /name/]

require_relative "e2e_helper"
require_relative "user_manager"
require "etc"
require "net/http"

E2E::UserManager.skip_unless_available

class RealManagerTest < Minitest::Test
  UNIT = "org.tarnwick.Tarnwick.service"
  RENDER = ENV.fetch("TARNWICK_RENDER_UNIT") { abort "TARNWICK_RENDER_UNIT must name the built unit renderer" }
  TEMPLATE = File.join(E2E::APP, "Contents/Library/systemd", UNIT)
  PROGRAM = File.join(E2E::APP, "Contents/MacOS/Tarnwick")
  TOOL = File.join(E2E::APP, "Contents/Resources/bin/tarnwick")
  ENABLED = { "enabled" => true, "status" => "enabled" }.freeze
  OFF = { "enabled" => false, "status" => "not_registered" }.freeze
  MASKED = { "enabled" => false, "status" => "requires_approval" }.freeze

  include E2E::DesktopRuns

  def setup
    super
    @managers = []
  end

  def teardown
    @managers.each(&:stop)
    super
  end

  def manager_for(run)
    m = E2E::UserManager.new(run.root, run.env)
    @managers << m
    m
  end

  def unit_folder(run) = File.join(run.root, "user/.config/systemd/user")

  # One run of the program against `manager` that evaluates `script` in the server page and
  # quits; the script's JSON. A block runs while the program still runs. WebKit's inspector
  # server (on for the test alone) tells the test which address the window shows.
  #
  # After a switch that hands the port to a server with a new token, the window loads the
  # page again once the page has its answer: a script reads the answer and returns at once,
  # and what follows is asked from here.
  def eval_json(run, manager, script)
    @inspector = E2E.free_port
    run.start(manager.env.merge("TARNWICK_EVAL_JS" => script, "WEBKIT_INSPECTOR_HTTP_SERVER" => "127.0.0.1:#{@inspector}"))
    text = run.wait_for_eval
    yield if block_given?
    run.signal("TERM")
    assert_equal 0, run.wait_exit.exitstatus
    JSON.parse(text)
  end

  # The address of the window's server page, as the inspector lists it.
  def page_url(run)
    html = Net::HTTP.get(URI("http://127.0.0.1:#{@inspector}/"))
    html.scan(%r{<div class="targeturl">([^<]*)</div>}).flatten.find { |u| u.start_with?("http://127.0.0.1:#{run.port}/") }
  rescue SystemCallError, IOError
    nil
  end

  def api_status(run, token)
    uri = URI("http://127.0.0.1:#{run.port}/api/sessions")
    request = Net::HTTP::Get.new(uri)
    request["Authorization"] = "Bearer #{token}"
    Net::HTTP.start(uri.host, uri.port) { |h| h.request(request) }.code.to_i
  rescue SystemCallError, IOError
    0
  end

  # After a switch: the window shows the server page with the token the server serving the
  # port issued (loaded again when that token is new), and the API takes that token.
  def assert_page_holds_the_token_in_force(run)
    url = E2E.wait_for("the window's page to carry the serving server's token") do
      u = page_url(run)
      u if u && File.exist?(File.join(run.home, "token")) && u == "http://127.0.0.1:#{run.port}/#token=#{run.token}"
    end
    assert_equal 200, api_status(run, url.split("#token=", 2).last), "a request with the page's token succeeds"
  end

  def health(run)
    Net::HTTP.get_response(URI("http://127.0.0.1:#{run.port}/api/health")).code.to_i
  rescue SystemCallError, IOError
    0
  end

  def servers(run) = run.server_pids.select { |pid| E2E.alive?(pid) }

  def environ(pid) = File.binread("/proc/#{pid}/environ").split("\0")

  # A path as a unit file quotes it (the characters these tests' paths hold).
  def quoted_for_unit(path) = %("#{path.gsub(/[\\"]/) { |c| "\\#{c}" }.gsub('%', '%%')}")

  # The switch, timed in the page; it returns with the answer, before any reload.
  def switch_script(on)
    <<~JS
      const t0 = performance.now();
      const reply = await tarnwickDesktop.setBackground(#{on});
      return JSON.stringify({ reply, ms: Math.round(performance.now() - t0) });
    JS
  end

  STATE = <<~JS
    return JSON.stringify({ state: await tarnwickDesktop.background(), hash: location.hash });
  JS

  def figure(what, ms) = puts("figure: #{what}: #{ms} ms")

  # Switched on, the manager's server takes the port and outlives the window; the next launch
  # uses it; switched off, the unit file goes, so the user can mask the unit, and a masked
  # unit is left masked by the launch and by the switch while the child serves.
  def test_switch_on_quit_launch_again_switch_off_and_mask
    run = desktop
    manager = manager_for(run)

    on = eval_json(run, manager, switch_script(true)) { assert_page_holds_the_token_in_force(run) }
    assert_equal ENABLED, on["reply"]
    figure("switching on", on["ms"])
    assert_equal ["active", "running"], manager.state(UNIT)
    pid = manager.main_pid(UNIT)
    assert manager.owns?(pid), "the service's server runs in the manager's cgroup"
    # The unit starts the program in command mode, which checks the bundle and the data
    # folder and then becomes the packaged tool in the same process, with the variables it
    # sets itself (the unit carries none of them).
    unit = File.read(File.join(unit_folder(run), UNIT))
    assert_includes unit, %(ExecStart=:/bin/sh -c 'exec "$0" "$@"' "#{PROGRAM}" "serve" "--port" "#{run.port}")
    refute_includes unit, "TARNWICK_DESKTOP"
    assert_equal [TOOL, "serve", "--port", run.port.to_s], E2E.cmdline(pid).last(4)
    assert_includes environ(pid), "TARNWICK_PORT=#{run.port}"
    assert_includes environ(pid), "TARNWICK_HOME=#{run.home}"
    assert_includes environ(pid), "TARNWICK_DESKTOP=1"
    assert(environ(pid).none? { |e| e.start_with?("TARNWICK_PARENT_PID=", "TARNWICK_CLI=") })
    # The window has gone; the service's server has not.
    assert_equal 200, health(run)
    assert_equal [pid], servers(run)

    again = eval_json(run, manager, STATE)
    assert_equal ENABLED, again["state"]
    assert_equal [pid], servers(run), "the next launch used the service's server and started no child"

    off = eval_json(run, manager, switch_script(false)) do
      assert_page_holds_the_token_in_force(run)
      assert_equal 200, health(run)
    end
    assert_equal OFF, off["reply"]
    figure("switching off", off["ms"])
    refute File.exist?(File.join(unit_folder(run), UNIT)), "the unit file we wrote is gone"
    refute E2E.alive?(pid)

    out, status = manager.systemctl("mask", UNIT)
    assert_equal 0, status, out
    link = File.join(unit_folder(run), UNIT)
    assert_equal "/dev/null", File.readlink(link)

    served = nil
    masked = eval_json(run, manager, <<~JS) { served = health(run) }
      const before = await tarnwickDesktop.background();
      const reply = await tarnwickDesktop.setBackground(true);
      return JSON.stringify({ before, reply });
    JS
    assert_equal MASKED, masked["before"]
    assert_equal MASKED, masked["reply"]
    assert_equal 200, served, "the child kept the port"
    assert_equal "/dev/null", File.readlink(link), "the mask was left as the user set it"
    assert_equal "masked", manager.systemctl("is-enabled", UNIT)[0].strip
    assert_equal "inactive", manager.state(UNIT)[0]
  end

  # A unit written while the bundle was elsewhere (here a hard-linked copy at a path full of
  # what a unit file would read as syntax) runs from there; the next launch from the real
  # place rewrites it, waits for the restart, and hands the page the new server's token,
  # with no child of its own beside the service.
  def test_a_unit_from_an_older_odd_path_is_rewritten_and_the_launch_waits_for_its_restart
    run = desktop
    manager = manager_for(run)
    odd = File.join(run.root, %(old "place" $HOME $$ \\ 100%h 'q' ; x), "Tarnwick.app")
    FileUtils.mkdir_p(File.dirname(odd))
    assert system("cp", "-al", E2E::APP, odd), "a hard-linked copy of the bundle"
    run.app = odd

    on = eval_json(run, manager, switch_script(true)) { assert_page_holds_the_token_in_force(run) }
    assert_equal ENABLED, on["reply"]
    old = manager.main_pid(UNIT)
    assert_includes File.read(File.join(unit_folder(run), UNIT)), quoted_for_unit(File.join(odd, "Contents/MacOS/Tarnwick"))
    assert_equal [File.join(odd, "Contents/Resources/bin/tarnwick"), "serve", "--port", run.port.to_s],
                 E2E.cmdline(old).last(4), "the odd path ran exactly as it is"

    run.app = E2E::APP
    moved = eval_json(run, manager, STATE)
    assert_equal ENABLED, moved["state"]
    fresh = manager.main_pid(UNIT)
    refute_equal old, fresh
    refute E2E.alive?(old)
    assert_equal TOOL, E2E.cmdline(fresh)[-4]
    assert_equal [fresh], servers(run), "no child beside the restarted service"
    assert_equal "#token=#{run.token}", moved["hash"], "the page holds the restarted server's token"
  end

  # A service whose server keeps failing is reported as failing long before 15 seconds,
  # logged, stopped, disabled and removed; the child serves and the reply says so.
  def test_a_unit_whose_server_fails_is_switched_off_and_the_child_serves
    run = desktop
    manager = manager_for(run)
    # The service's server (and only it: the manager's environment is its own) dies before
    # it ever listens.
    out, status = manager.systemctl("set-environment", "TARNWICK_DEMO_START_DELAY=5", "TARNWICK_DEMO_EXIT_AFTER=0.3",
                                    "TARNWICK_DEMO_EXIT_STATUS=3")
    assert_equal 0, status, out

    served = nil
    on = eval_json(run, manager, switch_script(true)) do
      assert_page_holds_the_token_in_force(run)
      served = servers(run)
    end
    assert_equal OFF, on["reply"]
    figure("switching on a failing service", on["ms"])
    assert_equal 1, served.size
    refute manager.owns?(served.first), "the child serves the port"
    refute File.exist?(File.join(unit_folder(run), UNIT))
    refute_equal "failed", manager.state(UNIT)[0], "nothing is left among the failed units"
  end

  # While the switch hands the port over, another program of the user's own takes it before
  # the service's server does: it answers, but it is not the service's, so the switch undoes
  # itself, starts no child beside it and ends on the port-in-use page.
  def test_a_listener_of_the_users_own_that_takes_the_port_during_the_switch_is_not_the_service
    run = desktop
    manager = manager_for(run)
    # The service's server is slow to listen, so the other program is there first.
    out, status = manager.systemctl("set-environment", "TARNWICK_DEMO_START_DELAY=8")
    assert_equal 0, status, out
    @inspector = E2E.free_port
    run.start(manager.env.merge("TARNWICK_EVAL_JS" => switch_script(true),
                                "WEBKIT_INSPECTOR_HTTP_SERVER" => "127.0.0.1:#{@inspector}"))
    child = E2E.wait_for("the program's own child") { servers(run).first }
    listener = nil
    grabber = Thread.new do
      # The moment the child has gone, the port is taken.
      sleep 0.005 while E2E.alive?(child)
      listener = E2E.wait_for("the free port") do
        E2E::ForeignListener.new(run.port)
      rescue Errno::EADDRINUSE
        nil
      end
    end

    reply = JSON.parse(run.wait_for_eval)["reply"]
    grabber.join
    refute_equal ENABLED, reply
    assert_equal OFF, reply
    E2E.wait_for("the window to leave the server page") { page_url(run).nil? && listener.requests.size >= 3 }
    assert_equal "inactive", manager.state(UNIT)[0]
    refute File.exist?(File.join(unit_folder(run), UNIT)), "the unit file is gone"
    refute_equal "enabled", manager.systemctl("is-enabled", UNIT)[0].strip
    assert_empty servers(run).reject { |pid| manager.owns?(pid) }, "no child beside the other program"
    assert(listener.requests.any? { |head| head.start_with?("GET /api/health ") }, "the switch probed it")
    run.signal("TERM")
    assert_equal 0, run.wait_exit.exitstatus
  ensure
    listener&.close
  end

  # A unit of the user's own at the unit's path is theirs: the switch answers that it needs
  # the user, and neither switching on nor off changes, stops or removes it.
  def test_a_users_own_unit_at_the_path_is_neither_changed_nor_removed
    run = desktop
    manager = manager_for(run)
    FileUtils.mkdir_p(unit_folder(run))
    path = File.join(unit_folder(run), UNIT)
    own = "[Unit]\nDescription=My own server\n\n[Service]\nExecStart=/bin/sleep 3600\n\n[Install]\nWantedBy=default.target\n"
    File.write(path, own)
    out, status = manager.systemctl("enable", "--now", UNIT)
    assert_equal 0, status, out
    pid = E2E.wait_for("the user's unit to run") { (p = manager.main_pid(UNIT)).positive? && p }

    switched = eval_json(run, manager, <<~JS)
      const on = await tarnwickDesktop.setBackground(true);
      const off = await tarnwickDesktop.setBackground(false);
      return JSON.stringify({ on, off });
    JS
    assert_equal MASKED, switched["on"]
    assert_equal MASKED, switched["off"]
    assert_equal own, File.read(path), "the user's unit is as they wrote it"
    assert_equal "enabled", manager.systemctl("is-enabled", UNIT)[0].strip
    assert_equal pid, manager.main_pid(UNIT), "the user's service was neither stopped nor restarted"
  end

  # A unit written by an older Tarnwick: without the marker, and running the packaged tool
  # directly, so no start of it checked the data folder. It is still Tarnwick's: the launch
  # rewrites it to run through command mode and restarts it, and the switch removes it.
  def test_a_unit_of_an_older_shape_is_brought_up_to_date_and_still_switched_off
    run = desktop
    manager = manager_for(run)
    FileUtils.mkdir_p(unit_folder(run))
    text = IO.popen([RENDER, TEMPLATE, TOOL, "serve", "--port", run.port.to_s, "--", "TARNWICK_DESKTOP=1",
                     "TARNWICK_HOME=#{run.home}", "TARNWICK_PORT=#{run.port}"], &:read)
    assert $?.success?
    old = text.lines.reject { |l| l.start_with?("X-Tarnwick-Unit=", "# Marks the file", "RestartPreventExitStatus=") }.join
    refute_equal text, old
    path = File.join(unit_folder(run), UNIT)
    File.write(path, old)
    out, status = manager.systemctl("enable", "--now", UNIT)
    assert_equal 0, status, out
    before = E2E.wait_for("the old unit to run") { (p = manager.main_pid(UNIT)).positive? && p }

    state = eval_json(run, manager, STATE)
    assert_equal ENABLED, state["state"]
    rewritten = File.read(path)
    assert_includes rewritten, %("#{PROGRAM}" "serve" "--port" "#{run.port}")
    assert_includes rewritten, "X-Tarnwick-Unit="
    refute E2E.alive?(before), "the old unit's server was restarted"
    assert_equal "#token=#{run.token}", state["hash"], "the page holds the restarted server's token"

    off = eval_json(run, manager, switch_script(false)) { assert_page_holds_the_token_in_force(run) }
    assert_equal OFF, off["reply"]
    refute File.exist?(path), "the old unit is gone"
    assert_equal "inactive", manager.state(UNIT)[0]
  end

  # A data folder of another account: the service's start runs command mode, which refuses
  # it before anything is started or written there. The unit fails with the refusal's status
  # and is not tried again; given the same folder once it is the user's, it serves.
  def test_a_service_whose_data_folder_is_not_the_users_own_does_not_serve
    run = desktop
    manager = manager_for(run)
    theirs = File.join(run.root, "theirs")
    FileUtils.mkdir_p(theirs)
    nobody = Etc.getpwnam("nobody")
    File.chown(nobody.uid, nobody.gid, theirs)
    FileUtils.mkdir_p(unit_folder(run))
    text = IO.popen([RENDER, TEMPLATE, PROGRAM, "serve", "--port", run.port.to_s, "--", "TARNWICK_HOME=#{theirs}",
                     "TARNWICK_PORT=#{run.port}"], &:read)
    assert $?.success?
    File.write(File.join(unit_folder(run), UNIT), text)
    out, status = manager.systemctl("daemon-reload")
    assert_equal 0, status, out
    # The start job is done once the program runs (Type=exec) and the refusal follows; on a
    # busy machine the manager may hear of the exit first and fail the job itself. Either
    # way the unit's end says what happened.
    out, status = manager.systemctl("start", UNIT)
    assert(status.zero? || out.include?("control process exited with error code"), out)
    E2E.wait_for("the unit to fail") { manager.state(UNIT)[0] == "failed" }
    assert_equal %w[failed failed], manager.state(UNIT)
    assert_equal "exit-code", manager.property(UNIT, "Service", "Result")
    assert_equal "78", manager.property(UNIT, "Service", "ExecMainStatus")
    assert_equal "0", manager.property(UNIT, "Service", "NRestarts"), "a refusal is not retried"
    assert_equal 0, health(run), "nothing serves the port"
    assert_empty Dir.children(theirs), "nothing was written into their folder"

    File.chown(Process.uid, Process.gid, theirs)
    out, status = manager.systemctl("start", UNIT)
    assert_equal 0, status, out
    E2E.wait_for("the service's server to answer") { health(run) == 200 }
    assert_equal %w[active running], manager.state(UNIT)
    assert manager.owns?(manager.main_pid(UNIT))
  end

  # An older unit ran the tool directly, so it went on serving a data folder that is no
  # longer the user's own. The launch that refuses the folder still brings the unit up to
  # date: its restart runs command mode, which refuses the folder too, and the unit fails
  # with status 78 instead of serving.
  def test_an_older_unit_serving_a_folder_that_is_not_the_users_own_is_rewritten_to_refuse_it
    run = desktop
    manager = manager_for(run)
    FileUtils.mkdir_p([run.home, unit_folder(run)])
    text = IO.popen([RENDER, TEMPLATE, TOOL, "serve", "--port", run.port.to_s, "--", "TARNWICK_DESKTOP=1",
                     "TARNWICK_HOME=#{run.home}", "TARNWICK_PORT=#{run.port}"], &:read)
    assert $?.success?
    path = File.join(unit_folder(run), UNIT)
    File.write(path, text.lines.reject { |l| l.start_with?("RestartPreventExitStatus=") }.join)
    out, status = manager.systemctl("enable", "--now", UNIT)
    assert_equal 0, status, out
    E2E.wait_for("the old unit to serve") { health(run) == 200 }
    nobody = Etc.getpwnam("nobody")
    File.chown(nobody.uid, nobody.gid, run.home)

    run.start(manager.env)
    E2E.wait_for("the unit to be rewritten and to refuse the folder") do
      File.read(path).include?(%("#{PROGRAM}" "serve")) && manager.state(UNIT)[0] == "failed"
    end
    assert_equal "78", manager.property(UNIT, "Service", "ExecMainStatus")
    assert_equal 0, health(run), "nothing serves their folder any more"
    assert_empty servers(run)
    run.signal("TERM")
    assert_equal 0, run.wait_exit.exitstatus
  end

  # Bundle paths and values no unit file could hold as plain words: each unit is written as
  # Tarnwick writes it and started in one manager, and the recorder at the path sees exactly
  # its own path, its arguments and its variables.
  def test_odd_bundle_paths_and_values_reach_the_program_exactly
    run = desktop
    manager = manager_for(run)
    names = [
      "plain", "with space", "dollar $HOME and $$", %(quote "x"), "back\\slash", "percent %h %% %",
      "single 'q'", "semicolon ; x", "tab\tand\nline", "control \x01\x7f", "caf\u00e9 \u20ac",
      "not utf-8 \xff\xfe".b, "-dash", "star * and ~"
    ]
    FileUtils.mkdir_p(unit_folder(run))
    started = names.each_with_index.map do |name, i|
      folder = File.join(run.root.b, "odd-#{i}-".b + name.b)
      FileUtils.mkdir_p(folder)
      program = File.join(folder, "tarnwick")
      File.write(program, "#!/bin/sh\nwhile :; do sleep 3600; done\n")
      File.chmod(0o755, program)
      value = name.valid_encoding? && name.encoding == Encoding::UTF_8 ? "home #{name}" : "home #{i}"
      unit = "odd-#{i}.service"
      text = IO.popen([RENDER, TEMPLATE, program, "serve", "--port", run.port.to_s, "--",
                       "TARNWICK_HOME=#{value}", "TARNWICK_PORT=#{run.port}"], &:read)
      assert $?.success?, "rendered #{name.inspect}"
      File.binwrite(File.join(unit_folder(run), unit), text)
      [unit, program, value]
    end
    # A variable that is not UTF-8 would be dropped by systemd: it is refused instead.
    IO.popen([RENDER, TEMPLATE, "/bin/true", "--", "TARNWICK_HOME=\xff".b], &:read)
    assert_equal 1, $?.exitstatus

    out, status = manager.systemctl("daemon-reload")
    assert_equal 0, status, out
    out, status = manager.systemctl("start", *started.map(&:first))
    assert_equal 0, status, out
    started.each do |unit, program, value|
      pid = E2E.wait_for("#{unit} to run") { (p = manager.main_pid(unit)).positive? && p }
      assert_equal ["/bin/sh", program, "serve", "--port", run.port.to_s],
                   File.binread("/proc/#{pid}/cmdline").split("\0"), unit
      env = environ(pid)
      assert_includes env, "TARNWICK_HOME=#{value}".b, unit
      assert_includes env, "TARNWICK_PORT=#{run.port}".b, unit
    end
  end
end
