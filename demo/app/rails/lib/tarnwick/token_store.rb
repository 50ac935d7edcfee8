# frozen_string_literal: true

module Tarnwick
  # The access token of one server run. Every start issues a new one, so a page or a desktop
  # that holds an old token is refused once the server it belonged to has gone.
  class TokenStore
    FILE = "token"

    def initialize(home)
      @home = home
    end

    def path
      File.join(@home, FILE)
    end

    def issue
      token = SecureRandom.hex(32)
      AtomicFile.write(path, "#{token}\n", mode: 0o600)
      token
    end
  end
end
