# frozen_string_literal: true

module Tarnwick
  # What the desktop's menu-bar monitor and the board read about the coding agents.
  class AgentsController < ApplicationController
    def sessions
      return unauthorized unless authorized?

      replacement("TARNWICK_DEMO_SESSIONS") || live(:sessions) || json(200, board.sessions)
    end

    def overview
      return unauthorized unless authorized?

      replacement("TARNWICK_DEMO_OVERVIEW") || live(:overview) || json(200, board.overview)
    end

    private

    def board
      Board.new(DataStore.new(config.home).read)
    rescue DataStore::Unavailable => e
      warn "tarnwick: #{e.message}"
      raise
    end

    def live(answer)
      return nil unless LiveDemo.on?(config.env)

      json(200, LiveDemo.public_send(answer, LiveDemo.elapsed))
    end

    # Tests and demos put their own answer in a file; it is served exactly as it is, even
    # when it is not valid JSON, and read again for every request so it can change mid-run.
    def replacement(variable)
      file = config.env[variable]
      return nil if file.nil? || file.empty?

      [200, { "content-type" => JSON_TYPE, "cache-control" => "no-store" }, [File.binread(file)]]
    rescue SystemCallError => e
      json(500, "error" => "cannot read #{variable}: #{e.message}")
    end
  end
end
