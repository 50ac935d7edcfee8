# frozen_string_literal: true

require_relative "test_helper"

class ServerTest < Minitest::Test
  include DemoSupport::Fixtures
  parallelize_me!

  def test_token_file_is_private_hex_and_new_for_every_start
    # A zero umask shows the file is created private rather than narrowed afterwards.
    first = serving(home: home("fresh/data"), umask: 0)
    stat = File.stat(first.token_path)
    assert_equal 0o600, stat.mode & 0o777
    assert_equal 0o700, File.stat(first.home).mode & 0o777
    assert_match(/\A[0-9a-f]{32,}\z/, first.token, "at least 128 bits of lower-case hex")
    assert_equal [".", "..", "tarnwick.db", "token"].sort, Dir.entries(first.home).sort, "no temporary files left"
    assert_equal 0o600, File.stat(File.join(first.home, "tarnwick.db")).mode & 0o777
    old = first.token
    assert_equal 0, first.stop.exitstatus

    second = serving(home: first.home)
    refute_equal old, second.token
    refute_includes second.stdout + second.stderr, second.token, "the token is never printed"
  end

  def test_health_reports_version_and_instance_proof
    s = serving
    health = JSON.parse(s.get("/api/health").body)
    assert_equal({ "version" => DemoSupport::VERSION, "instance" => DemoSupport.proof(s.token) }, health)
    version = s.get("/api/version")
    assert_equal "200", version.code
    assert_equal({ "version" => DemoSupport::VERSION }, JSON.parse(version.body))
  end

  def test_agent_api_needs_the_bearer_token
    s = serving
    token = s.token
    refused = [nil, "Bearer", "Bearer wrong", "Bearer #{token[0..-2]}", "Bearer #{token}x", "Basic #{token}", token]
    %w[/api/sessions /api/agents/overview].each do |path|
      refused.each do |header|
        response = s.get(path, header ? { "Authorization" => header } : {})
        assert_equal "401", response.code, "#{path} with #{header.inspect}"
        assert_equal({ "error" => "unauthorized" }, JSON.parse(response.body))
      end
      ["Bearer #{token}", "bearer #{token}"].each do |header|
        assert_equal "200", s.get(path, "Authorization" => header).code, "#{path} with #{header.inspect}"
      end
    end
  end

  # The shapes the menu-bar monitor reads: a waiting session with an integer approval id and
  # a parseable time, and agents whose limits carry an integer "left".
  def test_sessions_and_overview_have_the_shapes_the_monitor_reads
    s = serving
    sessions = JSON.parse(s.authorized("/api/sessions").body).fetch("sessions")
    assert sessions.all?(Hash)
    waiting = sessions.select { |x| x["state"] == "permission" }
    refute_empty waiting
    waiting.each do |session|
      assert_kind_of Integer, session.dig("approval", "id")
      assert_kind_of String, session.dig("approval", "summary")
      assert_kind_of String, session["provider"]
      Time.iso8601(session.fetch("activity_at"))
    end
    assert_equal waiting.size, waiting.map { |x| x.dig("approval", "id") }.uniq.size, "approval ids are unique"
    tickets = sessions.filter_map { |x| x["ticket"] }
    refute_empty tickets
    tickets.each do |ticket|
      assert_kind_of String, ticket["id"]
      assert_kind_of String, ticket["title"]
    end

    agents = JSON.parse(s.authorized("/api/agents/overview").body).fetch("agents")
    refute_empty agents
    agents.each do |agent|
      assert_kind_of String, agent["name"]
      refute_empty agent["limits"]
      agent["limits"].each do |limit|
        assert_kind_of Integer, limit["left"]
        assert_kind_of String, limit["window"]
        Time.iso8601(limit.fetch("resets_at"))
      end
    end
  end

  def test_replacement_files_are_served_as_they_are_and_read_for_every_request
    sessions = File.join(@scratch, "sessions.json")
    overview = File.join(@scratch, "overview.json")
    File.write(sessions, '{"sessions":[]}')
    File.write(overview, '{"agents":[{"name":"Solo"}]}')
    s = serving(env: { "TARNWICK_DEMO_SESSIONS" => sessions, "TARNWICK_DEMO_OVERVIEW" => overview })

    assert_equal '{"sessions":[]}', s.authorized("/api/sessions").body
    assert_equal '{"agents":[{"name":"Solo"}]}', s.authorized("/api/agents/overview").body
    File.write(sessions, "not json at all")
    response = s.authorized("/api/sessions")
    assert_equal ["200", "not json at all"], [response.code, response.body]
    assert_equal "401", s.get("/api/sessions").code, "a replacement does not lift the token check"
  end

  def test_front_end_is_served_for_every_page_address
    s = serving
    dist = File.join(DemoSupport::DEMO, "app", "dist")
    index = File.read(File.join(dist, "index.html"))
    ["/", "/?view=menubar", "/?t=TW-14", "/?t=123&x=1"].each do |path|
      response = s.get(path)
      assert_equal "200", response.code, path
      assert_match %r{\Atext/html}, response["content-type"]
      assert_equal index, response.body
    end
    assert_includes index, "<title>Tarnwick</title>"

    index.scan(%r{/assets/[^"]+}).each do |path|
      response = s.get(path)
      assert_equal "200", response.code, path
      assert_equal File.binread(File.join(dist, path)), response.body
      assert_match(path.end_with?(".js") ? %r{\Atext/javascript} : %r{\Atext/css}, response["content-type"])
    end
  end

  def test_unknown_paths_are_not_found
    s = serving
    ["/nope", "/api", "/api/nope", "/api/sessions/1", "/assets/", "/assets/missing.js",
     "/assets/../VERSION", "/assets/..%2fVERSION", "/index.html"].each do |path|
      assert_equal "404", s.get(path).code, path
    end
    # The HTTP layer itself turns away a path that climbs above the root.
    assert_equal "400", s.get("/assets/%2e%2e%2f%2e%2e%2fVERSION").code
  end

  def test_listens_on_the_loopback_address_only
    s = serving
    hex_port = format("%04X", s.port)
    listening = %w[/proc/net/tcp /proc/net/tcp6].flat_map do |table|
      File.readlines(table).drop(1).map(&:split).select { |f| f[1].end_with?(":#{hex_port}") && f[3] == "0A" }.map { |f| f[1] }
    end
    assert_equal ["0100007F:#{hex_port}"], listening

    Socket.ip_address_list.reject { |a| a.ipv4_loopback? || a.ipv6_loopback? || a.ipv6_linklocal? }.each do |address|
      assert_raises(Errno::ECONNREFUSED, "#{address.ip_address} must not answer") do
        Socket.tcp(address.ip_address, s.port, connect_timeout: 2).close
      end
    end
  end

  def test_a_busy_port_fails_with_one_line_and_leaves_the_running_server_alone
    running = serving
    token = running.token
    second = server(home: running.home, port: running.port).start
    assert_equal 1, second.wait_exit.exitstatus
    assert_equal 1, second.stderr.lines.size
    assert_includes second.stderr, running.port.to_s
    assert_equal token, running.token, "the running server's token is not replaced"
    assert_equal "200", running.authorized("/api/sessions").code

    TCPServer.open("127.0.0.1", 0) do |other|
      lone = server(home: home("lone"), port: other.addr[1]).start
      assert_equal 1, lone.wait_exit.exitstatus
      refute File.exist?(lone.token_path)
    end
  end
end
