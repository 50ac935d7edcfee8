# frozen_string_literal: true

module Tarnwick
  # Misbehaviour on request, so the desktop's handling of slow, dying, silent and stubborn
  # servers can be tested against the real thing. Nothing here is on unless its variable is set.
  class Faults
    attr_reader :start_delay, :exit_after, :exit_status

    def self.from_env(env)
      new(
        start_delay: seconds(env["TARNWICK_DEMO_START_DELAY"]) || 0.0,
        exit_after: seconds(env["TARNWICK_DEMO_EXIT_AFTER"]),
        exit_status: status(env["TARNWICK_DEMO_EXIT_STATUS"]),
        never_answer: env["TARNWICK_DEMO_NEVER_ANSWER"] == "1",
        ignore_term: env["TARNWICK_DEMO_IGNORE_TERM"] == "1",
        no_instance: env["TARNWICK_DEMO_NO_INSTANCE"] == "1"
      )
    end

    def self.seconds(text)
      value = Float(text.to_s.strip, exception: false)
      value if value&.finite? && value >= 0
    end

    def self.status(text)
      value = Integer(text.to_s.strip, 10, exception: false)
      value && value.between?(0, 255) ? value : 1
    end

    def initialize(start_delay: 0.0, exit_after: nil, exit_status: 1, never_answer: false,
                   ignore_term: false, no_instance: false)
      @start_delay = start_delay
      @exit_after = exit_after
      @exit_status = exit_status
      @never_answer = never_answer
      @ignore_term = ignore_term
      @no_instance = no_instance
    end

    def never_answer? = @never_answer
    def ignore_term? = @ignore_term
    def no_instance? = @no_instance

    # Rack middleware: takes every request and holds it, so clients see a connection that
    # was accepted and then stays silent.
    class Stall
      def initialize(_app); end

      def call(_env)
        sleep
      end
    end
  end
end
