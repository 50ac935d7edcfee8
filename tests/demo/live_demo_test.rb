# frozen_string_literal: true

require_relative "test_helper"
$LOAD_PATH.unshift(File.join(DemoSupport::DEMO, "app", "rails", "lib"))
require "tarnwick/live_demo"

# The changing agents of TARNWICK_DEMO_LIVE: the timeline itself, then the server serving it.
class LiveDemoTest < Minitest::Test
  include DemoSupport::Fixtures
  parallelize_me!

  START = Time.utc(2025, 3, 4, 5, 6, 7)
  LIVE = Tarnwick::LiveDemo

  def waiting(elapsed)
    LIVE.sessions(elapsed, START)["sessions"].select { |s| s["state"] == "permission" }
  end

  def test_a_claude_session_waits_long_enough_to_be_announced_within_a_minute
    assert_empty waiting(2)
    first = waiting(10)
    assert_equal [["claude", 1001]], first.map { |s| [s["provider"], s.dig("approval", "id")] }
    activity = Time.iso8601(first[0]["activity_at"])
    assert_equal START + 5, activity, "the wait starts at a fixed moment, not at each answer"
    assert_equal first, waiting(10.5), "the same moment reads the same in every answer"
    assert_equal({ "id" => "TW-14", "title" => "Retry failed webhook deliveries" }, first[0]["ticket"])
    assert_equal %w[claude codex], waiting(60).map { |s| s["provider"] }
    assert_equal %w[codex], waiting(105).map { |s| s["provider"] }, "claude's request was answered"
    assert_empty waiting(115)
    assert_equal [1011], waiting(130).map { |s| s.dig("approval", "id") }, "the next cycle asks anew"
  end

  def test_claudes_session_window_is_low_from_the_start_and_resets_every_cycle
    limit = ->(elapsed) { LIVE.overview(elapsed, START)["agents"][0]["limits"][0] }
    assert_operator limit.call(0)["left"], :<=, 14
    assert_equal limit.call(0)["resets_at"], limit.call(90)["resets_at"], "one warning key per cycle"
    refute_equal limit.call(0)["resets_at"], limit.call(125)["resets_at"]
    assert_operator limit.call(90)["left"], :<, limit.call(0)["left"]
    others = LIVE.overview(0, START)["agents"][1..].map { |a| a["limits"][0]["left"] }
    assert(others.all? { |left| left > 14 }, "only one window runs low")
  end

  def test_the_server_serves_the_live_answers_when_asked
    s = serving(env: { "TARNWICK_DEMO_LIVE" => "1" })
    sessions = JSON.parse(s.authorized("/api/sessions").body)["sessions"]
    assert_equal %w[s-1 s-2 s-3], sessions.map { |x| x["id"] }
    overview = JSON.parse(s.authorized("/api/agents/overview").body)
    assert_equal %w[Claude Codex Antigravity], overview["agents"].map { |a| a["name"] }
    assert_equal "401", s.get("/api/sessions").code

    plain = serving
    ids = JSON.parse(plain.authorized("/api/sessions").body)["sessions"].map { |x| x["id"] }
    assert_equal %w[s-1 s-2 s-3 s-4 s-5], ids, "without the switch the stored board answers"
  end
end
