# frozen_string_literal: true

module Tarnwick
  # The board: tickets, the agent sessions working on them and the agents' usage limits, kept
  # as one JSON document in the data folder and replaced whole on every write.
  class DataStore
    FILE = "tarnwick.db"
    FORMAT = "tarnwick-db"
    SCHEMA = 1

    class Unavailable < StandardError; end

    def initialize(home)
      @home = home
    end

    def path
      File.join(@home, FILE)
    end

    # A first start gets a small example board rather than an empty screen.
    def ensure_exists(now: Time.now)
      return if File.exist?(path)

      write(Seed.board(now))
    end

    def read
      document = self.class.parse(File.binread(path))
      raise Unavailable, "#{path} is not a Tarnwick data store" unless document

      document
    rescue SystemCallError => e
      raise Unavailable, "cannot read #{path}: #{e.message}"
    end

    def write(document)
      AtomicFile.write(path, JSON.pretty_generate(document) + "\n", mode: 0o600)
    end

    # The document, or nil when the bytes are not a data store this version understands.
    def self.parse(bytes)
      document = JSON.parse(bytes)
      return nil unless document.is_a?(Hash) && document["format"] == FORMAT
      return nil unless document["schema"] == SCHEMA

      document
    rescue JSON::ParserError, EncodingError
      nil
    end
  end
end
