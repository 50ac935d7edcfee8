# frozen_string_literal: true

module Tarnwick
  # Lets the desktop tell its own server from any other listener on the port without the
  # token ever crossing the wire: the server shows a digest only the token's holder can match.
  module InstanceProof
    # The desktop program holds the same text; the two must never drift apart.
    PREFIX = "tarnwick-instance:"

    def self.for(token)
      Digest::SHA256.hexdigest(PREFIX + token)[0, 32]
    end
  end
end
