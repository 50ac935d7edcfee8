# frozen_string_literal: true

module Tarnwick
  # Maps a method and a path to a controller action. Paths are split into segments; a
  # segment written ":name" matches any one non-empty segment and is handed to the action.
  class Router
    Route = Struct.new(:verb, :segments, :controller, :action)

    def initialize(&block)
      @routes = []
      instance_eval(&block) if block
    end

    def get(path, to:)
      controller, action = to
      @routes << Route.new("GET", split(path), controller, action)
    end

    # [route, params] for a match; [route, nil] when only the method is wrong; nil otherwise.
    # HEAD is answered as GET; Rack::Head drops the body.
    def match(verb, path)
      verb = "GET" if verb == "HEAD"
      segments = split(path)
      wrong_verb = nil
      @routes.each do |route|
        params = bind(route.segments, segments)
        next unless params
        return [route, params] if route.verb == verb

        wrong_verb ||= route
      end
      wrong_verb && [wrong_verb, nil]
    end

    private

    def split(path)
      path.to_s.split("/").reject(&:empty?)
    end

    def bind(pattern, segments)
      return nil unless pattern.size == segments.size

      pattern.zip(segments).each_with_object({}) do |(want, got), params|
        if want.start_with?(":")
          params[want.delete_prefix(":")] = got
        elsif want != got
          return nil
        end
      end
    end
  end
end
