# frozen_string_literal: true

# The stand-in session services (tests/gtk/stand_in_session.cc) on the tests' session bus:
# systemd's user manager, really starting and stopping the units Tarnwick writes, and the
# file chooser portal.

require_relative "e2e_helper"

module E2E
  # The stand-in session services for one run's folders; ended with the test.
  class StandIn
    attr_reader :pid, :answer, :log

    def initialize(run, extra = {})
      @answer = File.join(run.root, "answer.txt")
      @log = File.join(run.root, "stand-in.log")
      File.write(@answer, "")
      out = File.join(run.root, "stand-in.out")
      env = run.env("STAND_IN_ANSWER" => @answer, "STAND_IN_LOG" => @log).merge(extra)
      FileUtils.mkdir_p(File.join(run.root, "user"))
      program = ENV.fetch("TARNWICK_STAND_IN") { abort "TARNWICK_STAND_IN must name the built stand-in" }
      @pid = Process.spawn(env, program, out: out, err: File.join(run.root, "stand-in.err"))
      E2E.wait_for("the stand-in to own its names") { File.exist?(out) && File.read(out).include?("ready") }
    end

    def choose(path) = File.write(@answer, path.to_s)
    def calls = File.exist?(@log) ? File.read(@log).lines.map(&:chomp) : []

    def stop
      Process.kill("TERM", @pid) rescue nil
      Process.wait(@pid) rescue nil
    end
  end
end
