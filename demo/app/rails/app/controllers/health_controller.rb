# frozen_string_literal: true

module Tarnwick
  # Open to anyone on the machine: it proves who we are without giving anything away.
  class HealthController < ApplicationController
    def show
      body = { "version" => Tarnwick.version }
      body["instance"] = InstanceProof.for(config.token) unless config.faults.no_instance?
      json(200, body)
    end

    def version
      json(200, "version" => Tarnwick.version)
    end
  end
end
