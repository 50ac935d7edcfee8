# frozen_string_literal: true

module Tarnwick
  # The Rack application: finds the route, runs the controller action, and turns anything
  # unexpected into a plain 500 rather than a stack trace in the page.
  class Application
    class << self
      attr_accessor :routes
    end

    def initialize(config)
      @config = config
    end

    def call(env)
      request = Rack::Request.new(env)
      route, params = self.class.routes.match(request.request_method, request.path_info)
      return ApplicationController.not_found(request) unless route
      return ApplicationController.method_not_allowed(route) if params.nil?

      route.controller.new(request, @config, params).public_send(route.action)
    rescue StandardError => e
      warn "tarnwick: #{request&.request_method} #{request&.path_info} failed: #{e.class}: #{e.message}"
      [500, { "content-type" => "application/json" }, [JSON.generate("error" => "internal error")]]
    end
  end
end
