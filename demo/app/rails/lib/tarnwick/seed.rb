# frozen_string_literal: true

module Tarnwick
  # The example board a new data folder starts with.
  module Seed
    def self.board(now)
      at = ->(seconds) { (now + seconds).utc.iso8601(3) }
      {
        "format" => DataStore::FORMAT,
        "schema" => DataStore::SCHEMA,
        "created_at" => at.call(0),
        "tickets" => [
          { "id" => "TW-14", "title" => "Retry failed webhook deliveries", "column" => "doing" },
          { "id" => "TW-9", "title" => "Show invoice totals per month", "column" => "doing" },
          { "id" => "TW-21", "title" => "Dark mode for the settings page", "column" => "doing" },
          { "id" => "TW-7", "title" => "Fix the flaky upload test", "column" => "review" },
          { "id" => "TW-23", "title" => "Export the board as CSV", "column" => "todo" }
        ],
        "sessions" => [
          { "id" => "s-1", "provider" => "claude", "state" => "permission", "ticket" => "TW-14",
            "project" => "harbor-api", "cwd" => "/home/demo/src/harbor-api", "activity_at" => at.call(-95),
            "approval" => { "id" => 101, "summary" => "Run bundle exec rake db:migrate" } },
          { "id" => "s-2", "provider" => "codex", "state" => "permission", "ticket" => "TW-9",
            "project" => "ledger", "cwd" => "/home/demo/src/ledger", "activity_at" => at.call(-40),
            "approval" => { "id" => 102, "summary" => "Edit 3 files in app/billing" } },
          { "id" => "s-3", "provider" => "antigravity", "state" => "working", "ticket" => "TW-21",
            "project" => "site", "cwd" => "/home/demo/src/site", "activity_at" => at.call(-5) },
          { "id" => "s-4", "provider" => "claude", "state" => "idle",
            "cwd" => "/home/demo/src/scratch", "activity_at" => at.call(-1_200) },
          { "id" => "s-5", "provider" => "codex", "state" => "done", "ticket" => "TW-7",
            "project" => "harbor-api", "cwd" => "/home/demo/src/harbor-api", "activity_at" => at.call(-3_600) }
        ],
        "agents" => [
          { "name" => "Claude", "provider" => "claude", "limits" => [
            { "window" => "Session", "left" => 38, "resets_at" => at.call(2 * 3_600) },
            { "window" => "Weekly", "left" => 71, "resets_at" => at.call(3 * 86_400) }
          ] },
          { "name" => "Codex", "provider" => "codex", "limits" => [
            { "window" => "Daily", "left" => 12, "resets_at" => at.call(5 * 3_600) }
          ] },
          { "name" => "Antigravity", "provider" => "antigravity", "limits" => [
            { "window" => "Daily", "left" => 84, "resets_at" => at.call(9 * 3_600) }
          ] }
        ]
      }
    end
  end
end
