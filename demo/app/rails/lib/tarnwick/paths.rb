# frozen_string_literal: true

module Tarnwick
  # Where the packaged application and the user's data live.
  module Paths
    RAILS_ROOT = File.expand_path("../..", __dir__)
    APP_ROOT = File.dirname(RAILS_ROOT)
    DIST = File.join(APP_ROOT, "dist")
    VERSION_FILE = File.join(APP_ROOT, "VERSION")
    CONFIG_RU = File.join(RAILS_ROOT, "config.ru")

    # The data folder. The desktop always passes TARNWICK_HOME; the fallback follows the XDG
    # rule the desktop uses too, so a terminal user and the window see the same board.
    def self.home(env = ENV)
      given = env["TARNWICK_HOME"]
      return File.expand_path(given) unless given.nil? || given.empty?

      data = env["XDG_DATA_HOME"]
      base = data&.start_with?("/") ? data : File.join(Dir.home, ".local", "share")
      File.join(base, "Tarnwick")
    end

    # Private from the start: the folder holds the access token and the user's board.
    def self.ensure_home(home)
      FileUtils.mkdir_p(home, mode: 0o700)
    end
  end

  def self.version
    @version ||= File.read(Paths::VERSION_FILE).strip
  end
end
