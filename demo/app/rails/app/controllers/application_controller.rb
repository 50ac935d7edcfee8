# frozen_string_literal: true

module Tarnwick
  class ApplicationController
    JSON_TYPE = "application/json"

    def self.not_found(request)
      if request.path_info.start_with?("/api/")
        json_response(404, "error" => "not found")
      else
        [404, { "content-type" => "text/plain; charset=utf-8" }, ["Not found\n"]]
      end
    end

    def self.method_not_allowed(route)
      [405, { "content-type" => JSON_TYPE, "allow" => "GET, HEAD" }, [JSON.generate("error" => "method not allowed")]]
    end

    def self.json_response(status, object, headers = {})
      [status, { "content-type" => JSON_TYPE, "cache-control" => "no-store" }.merge(headers), [JSON.generate(object)]]
    end

    def initialize(request, config, params)
      @request = request
      @config = config
      @params = params
    end

    private

    attr_reader :request, :config, :params

    def json(status, object)
      self.class.json_response(status, object)
    end

    # The token arrives only as a bearer credential; it is compared in constant time so that
    # response times say nothing about how close a guess was.
    def authorized?
      scheme, given = request.get_header("HTTP_AUTHORIZATION").to_s.split(" ", 2)
      return false unless scheme&.casecmp?("Bearer") && given && !config.token.to_s.empty?

      Rack::Utils.secure_compare(given.strip, config.token)
    end

    def unauthorized
      status, headers, body = json(401, "error" => "unauthorized")
      [status, headers.merge("www-authenticate" => "Bearer"), body]
    end
  end
end
