# frozen_string_literal: true

module Tarnwick
  # The desktop that started this server. When it dies without stopping us (a crash, a
  # SIGKILL), nothing else would, so the server watches for it and leaves with it.
  class ParentWatch
    PID_MAX = 2**22

    # Only a plain positive decimal names a process; anything else (0, -1, "12abc") would
    # make kill(2) ask about a process group or every process, so it is not watched at all.
    def self.parse(text)
      return nil unless text.is_a?(String) && text.match?(/\A[1-9][0-9]{0,9}\z/)

      pid = text.to_i
      pid if pid <= PID_MAX
    end

    def self.from_env(env)
      pid = parse(env["TARNWICK_PARENT_PID"])
      pid && new(pid)
    end

    attr_reader :pid

    def initialize(pid)
      @pid = pid
    end

    def gone?
      Process.kill(0, @pid)
      false
    rescue Errno::ESRCH
      true
    rescue Errno::EPERM
      # Alive, only owned by someone else.
      false
    end
  end
end
