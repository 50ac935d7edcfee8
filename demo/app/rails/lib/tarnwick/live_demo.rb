# frozen_string_literal: true

module Tarnwick
  # Agent sessions and usage limits that change as the server runs, so the desktop's tray
  # monitor has something to announce: with TARNWICK_DEMO_LIVE=1 the agents API follows a
  # two-minute cycle instead of the stored board. In every cycle a Claude session starts
  # waiting for approval 5 seconds in (due for a notification 30 seconds later) and a Codex
  # one 50 seconds in; both are answered before the cycle ends. Claude's session window is
  # low from the start and resets at the end of the cycle, so each cycle warns once.
  module LiveDemo
    CYCLE = 120
    STARTED = Process.clock_gettime(Process::CLOCK_MONOTONIC)
    # Whole seconds, and taken once: every time the answers give is counted from here, so
    # the same moment reads the same in every answer.
    STARTED_AT = Time.at(Time.now.to_i)

    def self.on?(env) = env["TARNWICK_DEMO_LIVE"] == "1"

    def self.elapsed = Process.clock_gettime(Process::CLOCK_MONOTONIC) - STARTED

    def self.sessions(elapsed, started_at = STARTED_AT)
      cycle, phase, start = position(elapsed, started_at)
      now = started_at + elapsed
      at = ->(seconds) { (start + seconds).utc.iso8601(3) }
      now_text = now.utc.iso8601(3)
      waiting = lambda do |from, to, id, session|
        if phase >= from && phase < to
          session.merge("state" => "permission", "activity_at" => at.call(from),
                        "approval" => { "id" => 1_000 + (cycle * 10) + id, "summary" => session.delete("summary") })
        else
          session.delete("summary")
          session.merge("state" => "working", "activity_at" => now_text)
        end
      end
      {
        "sessions" => [
          waiting.call(5, 100, 1, { "id" => "s-1", "provider" => "claude", "project" => "harbor-api",
                                    "cwd" => "/home/demo/src/harbor-api", "summary" => "Run bundle exec rake db:migrate",
                                    "ticket" => { "id" => "TW-14", "title" => "Retry failed webhook deliveries" } }),
          waiting.call(50, 110, 2, { "id" => "s-2", "provider" => "codex", "project" => "ledger",
                                     "cwd" => "/home/demo/src/ledger", "summary" => "Edit 3 files in app/billing",
                                     "ticket" => { "id" => "TW-9", "title" => "Show invoice totals per month" } }),
          { "id" => "s-3", "provider" => "antigravity", "state" => "working", "project" => "site",
            "cwd" => "/home/demo/src/site", "activity_at" => now_text }
        ]
      }
    end

    def self.overview(elapsed, started_at = STARTED_AT)
      _cycle, phase, start = position(elapsed, started_at)
      resets = (start + CYCLE).utc.iso8601(3)
      {
        "agents" => [
          { "name" => "Claude", "provider" => "claude", "limits" => [
            { "window" => "Session", "left" => [12 - (phase / 10).floor, 0].max, "resets_at" => resets }
          ] },
          { "name" => "Codex", "provider" => "codex", "limits" => [
            { "window" => "Daily", "left" => 62, "resets_at" => (start + 86_400).utc.iso8601(3) }
          ] },
          { "name" => "Antigravity", "provider" => "antigravity", "limits" => [
            { "window" => "Daily", "left" => 84, "resets_at" => (start + 86_400).utc.iso8601(3) }
          ] }
        ]
      }
    end

    # The cycle's number, the seconds into it, and the wall time it began.
    def self.position(elapsed, started_at)
      cycle = (elapsed / CYCLE).floor
      [cycle, elapsed - (cycle * CYCLE), started_at + (cycle * CYCLE)]
    end
  end
end
