# frozen_string_literal: true

require_relative "test_helper"

class CliTest < Minitest::Test
  include DemoSupport::Fixtures
  parallelize_me!

  def test_help_and_no_arguments_print_the_usage
    [[], ["help"]].each do |args|
      status, out, err = DemoSupport.tool(*args)
      assert_equal 0, status, args.inspect
      %w[serve status backup restore version help].each { |word| assert_includes out, word }
      assert_empty err
    end
  end

  def test_version_prints_the_packaged_version
    status, out, = DemoSupport.tool("version")
    assert_equal [0, "#{DemoSupport::VERSION}\n"], [status, out]
    project = ENV["TARNWICK_PROJECT_VERSION"]
    assert_equal project, DemoSupport::VERSION, "app/VERSION follows the project version" if project
  end

  def test_unknown_commands_and_bad_arguments_are_usage_errors
    [["frobnicate"], ["--serve"], ["serve", "--port"], ["serve", "--port", "0"], ["serve", "--port", "65536"],
     ["serve", "--port", "http"], ["serve", "--bind", "0.0.0.0"], ["backup"], ["restore", "a", "b"]].each do |args|
      status, out, err = DemoSupport.tool(*args, env: { "TARNWICK_HOME" => home })
      assert_equal 2, status, args.inspect
      assert_empty out, args.inspect
      assert_equal 1, err.lines.size, args.inspect
      assert_includes err, "usage: tarnwick"
    end
    refute File.exist?(home), "a refused command creates no data folder"
  end

  def test_status_tells_whether_a_server_answers_and_where_the_data_is
    port = DemoSupport.free_port
    status, out, = DemoSupport.tool("status", env: { "TARNWICK_HOME" => home, "TARNWICK_PORT" => port.to_s })
    assert_equal 3, status
    assert_includes out, "not running"
    assert_includes out, home

    s = serving
    status, out, = DemoSupport.tool("status", env: { "TARNWICK_HOME" => s.home, "TARNWICK_PORT" => s.port.to_s })
    assert_equal 0, status
    assert_includes out, "#{DemoSupport::VERSION} is running on http://127.0.0.1:#{s.port}"
    assert_includes out, s.home
  end

  def test_the_data_folder_defaults_under_the_users_home
    fake_home = File.join(@scratch, "user")
    FileUtils.mkdir_p(fake_home)
    port = DemoSupport.free_port.to_s
    [[{}, File.join(fake_home, ".local/share/Tarnwick")],
     [{ "TARNWICK_HOME" => "" }, File.join(fake_home, ".local/share/Tarnwick")],
     [{ "XDG_DATA_HOME" => File.join(@scratch, "xdg") }, File.join(@scratch, "xdg/Tarnwick")]].each do |env, expected|
      _, out, = DemoSupport.tool("status", env: { "HOME" => fake_home, "XDG_DATA_HOME" => nil, "TARNWICK_PORT" => port }.merge(env))
      assert_includes out, "Data folder: #{expected}\n", env.inspect
    end
  end
end
