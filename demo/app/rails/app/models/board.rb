# frozen_string_literal: true

module Tarnwick
  # Turns the stored board into the answers of the agents API: sessions carry their ticket's
  # title, agents their usage-limit windows.
  class Board
    SESSION_FIELDS = %w[id provider state project cwd activity_at approval].freeze
    AGENT_FIELDS = %w[name provider limits].freeze

    def initialize(document)
      @document = document
    end

    def sessions
      tickets = list("tickets").to_h { |ticket| [ticket["id"], ticket] }
      {
        "sessions" => list("sessions").map do |session|
          entry = session.slice(*SESSION_FIELDS)
          ticket = tickets[session["ticket"]]
          entry["ticket"] = { "id" => ticket["id"], "title" => ticket["title"] } if ticket
          entry
        end
      }
    end

    def overview
      { "agents" => list("agents").map { |agent| agent.slice(*AGENT_FIELDS) } }
    end

    private

    def list(key)
      value = @document[key]
      value.is_a?(Array) ? value.grep(Hash) : []
    end
  end
end
