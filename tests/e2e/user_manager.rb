# frozen_string_literal: true

# A real systemd user manager (Debian's systemd --user) for one test, in a cgroup, mount
# namespace and runtime folder of its own, with its own socket-activated session bus at
# $XDG_RUNTIME_DIR/bus. Units it starts run in its cgroup; stop kills everything left
# there and removes the cgroup. Where the machine cannot run one (no systemd, no cgroup
# file system we may write, no unshare), UserManager.unavailable says why, and the test
# skips with SKIP_STATUS so ctest reports it skipped.

require "fileutils"
require "securerandom"

module E2E
  class UserManager
    SYSTEMD = "/lib/systemd/systemd"
    CGROUP_ROOTS = %w[/sys/fs/cgroup/systemd /sys/fs/cgroup/unified].freeze
    # ctest's SKIP_RETURN_CODE for these tests.
    SKIP_STATUS = 77

    attr_reader :runtime, :pid

    # Why no manager can run here, or nil when one can.
    def self.unavailable
      return "#{SYSTEMD} is missing (install systemd)" unless File.executable?(SYSTEMD)
      return "dbus-user-session is missing" unless File.exist?("/usr/lib/systemd/user/dbus.socket")
      return "unshare is missing" unless system("command -v unshare >/dev/null 2>&1")
      return "tests must run as root to give the manager a cgroup and a mount namespace" unless Process.uid.zero?

      roots = CGROUP_ROOTS.select { |r| File.directory?(r) }
      return "no cgroup hierarchy at #{CGROUP_ROOTS.join(' or ')}" if roots.empty?
      return "#{roots.first} is not writable" unless File.writable?(roots.first)
      return "mount namespaces are not allowed here" unless system("unshare -m --propagation private true 2>/dev/null")

      nil
    end

    # Ends the whole test file with the skip status when no manager can run; minitest
    # would otherwise count a skip as a pass.
    def self.skip_unless_available
      reason = unavailable
      return unless reason

      warn "SKIP: no real systemd user manager: #{reason}"
      exit!(SKIP_STATUS)
    end

    # `env` is the environment of the run whose units the manager reads (HOME,
    # XDG_CONFIG_HOME and the display).
    def initialize(root, env)
      @root = root
      # systemctl makes some changes itself (mask, link) in the caller's own config folder,
      # so it runs with the run's HOME and XDG folders, never the tester's.
      @client_env = env
      @runtime = File.join(root, "runtime")
      FileUtils.mkdir_p(@runtime)
      File.chmod(0o700, @runtime)
      @name = "tarnwick-test-#{Process.pid}-#{SecureRandom.hex(4)}"
      @cgroups = CGROUP_ROOTS.select { |r| File.directory?(r) }.map { |r| File.join(r, @name) }
      @cgroups.each { |c| Dir.mkdir(c) }
      log = File.join(root, "user-manager.log")
      join = @cgroups.map { |c| "echo $$ > '#{c}/cgroup.procs'" }.join(" && ")
      # The manager believes it runs under systemd only where /run/systemd/system exists;
      # a private tmpfs there keeps the machine's own /run untouched.
      script = "#{join} && exec unshare -m --propagation private sh -c " \
               "'mount -t tmpfs tmpfs /run/systemd && mkdir /run/systemd/system && exec #{SYSTEMD} --user'"
      manager_env = env.merge("XDG_RUNTIME_DIR" => @runtime, "DBUS_SESSION_BUS_ADDRESS" => nil,
                              "PATH" => "/usr/sbin:/usr/bin:/sbin:/bin")
      @pid = Process.spawn(manager_env, "/bin/sh", "-c", script, out: log, err: log, unsetenv_others: false)
      E2E.wait_for("the user manager to answer (#{log})", timeout: 60) do
        raise Minitest::Assertion, "the user manager ended: #{File.read(log)}" unless E2E.alive?(@pid)

        File.socket?(File.join(@runtime, "bus")) && systemctl("show-environment")[1].zero?
      end
    end

    def bus_address = "unix:path=#{File.join(@runtime, 'bus')}"

    # What a program talking to this manager needs: its bus and runtime folder.
    def env = { "DBUS_SESSION_BUS_ADDRESS" => bus_address, "XDG_RUNTIME_DIR" => @runtime }

    def systemctl(*args)
      out = IO.popen(@client_env.merge(env), ["systemctl", "--user", *args], err: %i[child out], &:read)
      [out, $?.exitstatus]
    end

    # One property of a unit, read over the bus property by property: systemctl show reads
    # them all at once, which fails for a unit whose command line is not UTF-8.
    def property(unit, interface, name)
      path = "/org/freedesktop/systemd1/unit/" + unit.gsub(/[^A-Za-z0-9]/) { |c| format("_%02x", c.ord) }
      out = IO.popen(@client_env.merge(env), ["busctl", "--user", "get-property", "org.freedesktop.systemd1", path,
                           "org.freedesktop.systemd1.#{interface}", name], err: File::NULL, &:read)
      out.split(" ", 2)[1]&.strip&.delete('"')
    end

    def main_pid(unit) = property(unit, "Service", "MainPID").to_i

    def state(unit) = [property(unit, "Unit", "ActiveState"), property(unit, "Unit", "SubState")]

    # Whether `pid` runs inside this manager's cgroup.
    def owns?(pid)
      File.read("/proc/#{pid}/cgroup").include?("/#{@name}/")
    rescue SystemCallError
      false
    end

    def stop
      # Everything in the cgroup goes, the manager and its units alike, whatever state
      # they are in; then the cgroups, deepest first.
      3.times do
        pids = @cgroups.flat_map { |c| Dir.glob(File.join(c, "**", "cgroup.procs")) }
                       .flat_map { |f| File.read(f).split.map(&:to_i) rescue [] }.uniq
        break if pids.empty? && !E2E.alive?(@pid)

        pids.each { |p| Process.kill("KILL", p) rescue nil }
        Process.kill("KILL", @pid) rescue nil
        Process.wait(@pid) rescue nil
        E2E.wait_for("the manager's processes to end", timeout: 10) do
          @cgroups.flat_map { |c| Dir.glob(File.join(c, "**", "cgroup.procs")) }
                  .all? { |f| (File.read(f).strip.empty? rescue true) }
        end
      end
      @cgroups.each do |c|
        Dir.glob(File.join(c, "**", "")).sort_by { |d| -d.count("/") }.each { |d| Dir.rmdir(d) rescue nil }
      end
    end
  end
end
