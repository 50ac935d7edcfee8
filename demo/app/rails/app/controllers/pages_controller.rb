# frozen_string_literal: true

module Tarnwick
  # The built front end. The page learns the token from its address fragment, which never
  # reaches this server, so the page itself is served to anyone.
  class PagesController < ApplicationController
    ASSETS = File.join(Paths::DIST, "assets")
    TYPES = {
      ".js" => "text/javascript; charset=utf-8",
      ".css" => "text/css; charset=utf-8",
      ".svg" => "image/svg+xml",
      ".png" => "image/png"
    }.freeze
    # Only this server's own scripts and styles, and no framing by other pages.
    POLICY = "default-src 'self'; img-src 'self' data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"

    def index
      html = File.binread(File.join(Paths::DIST, "index.html"))
      [200, { "content-type" => "text/html; charset=utf-8", "cache-control" => "no-cache",
              "content-security-policy" => POLICY }, [html]]
    end

    # The name is looked up among the files that exist rather than joined to a path, so no
    # spelling of a name can reach outside the assets folder.
    def asset
      name = params["name"]
      return self.class.not_found(request) unless Dir.children(ASSETS).include?(name)

      path = File.join(ASSETS, name)
      return self.class.not_found(request) unless File.file?(path)

      type = TYPES.fetch(File.extname(name), "application/octet-stream")
      [200, { "content-type" => type, "cache-control" => "public, max-age=31536000, immutable" }, [File.binread(path)]]
    end
  end
end
