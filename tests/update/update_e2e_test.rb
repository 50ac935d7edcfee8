# frozen_string_literal: true

# The updater's helper end to end: a served feed, the download, the checks and the swap,
# on a copy of the built bundle installed as 0.1.0. Every refusal must leave the installed
# folder exactly as it was, with no work folder left beside it.

require_relative "update_helper"

class UpdateCommandLineTest < Minitest::Test
  def setup
    @f = UpdateE2E::Fixture.new
  end

  def teardown
    @f.close
  end

  def installed_version
    File.read(File.join(@f.installed, "Contents", "Info.plist"))[%r{<key>CFBundleShortVersionString</key>\s*<string>([^<]*)}, 1]
  end

  def test_check_names_the_newer_version_and_install_puts_it_in_place
    @f.publish(notes: "Faster start.")
    out, err, status = @f.helper("check")
    assert_equal [0, "0.2.0\n", ""], [status.exitstatus, out, err]

    out, err, status = @f.helper("install")
    assert_equal 0, status.exitstatus, err
    assert_equal "Tarnwick 0.2.0 is installed.\n", out
    assert_equal "0.2.0", installed_version
    assert_empty @f.leftovers
    _, err, status = @f.helper("verify")
    assert status.success?, err

    # Once in place, the same feed is nothing new.
    out, _, status = @f.helper("check")
    assert_equal [10, "up to date\n"], [status.exitstatus, out]
  end

  def test_equal_or_older_versions_are_up_to_date
    %w[0.1.0 0.1 0.0.9].each do |version|
      @f.publish(version: version, bundle_version: version)
      out, _, status = @f.helper("check")
      assert_equal [10, "up to date\n"], [status.exitstatus, out], version
      before = UpdateE2E.snapshot(@f.apps)
      _, err, status = @f.helper("install")
      assert_equal 1, status.exitstatus
      assert_equal "tarnwick-update: Tarnwick 0.1.0 is the newest version.\n", err
      assert_equal before, UpdateE2E.snapshot(@f.apps)
    end
  end

  # Each case prepares the feed and the served archive, then install must fail with the
  # reason and leave everything as it was.
  def test_refusals_leave_the_bundle_byte_for_byte_as_it_was
    good = @f.publish
    good_feed = @f.feed
    other_key = File.join(@f.dir, "other.pem")
    system("openssl", "genpkey", "-algorithm", "ed25519", "-out", other_key, exception: true)
    crafted = lambda do |name, *evil|
      entries = [["Tarnwick.app/", "5", nil], ["Tarnwick.app/Contents/", "5", nil], *evil]
      File.binread(UpdateE2E.crafted_archive(File.join(@f.dir, "#{name}.tar.gz"), entries))
    end

    cases = {
      "wrong signature" => [lambda {
        sig = good_feed["signature"].unpack1("m0")
        sig.setbyte(5, sig.getbyte(5) ^ 1)
        @f.serve_feed(good_feed.merge("signature" => [sig].pack("m0")))
      }, "the release is not signed with this copy's key"],
      "signature by another key" => [-> { @f.publish(key: other_key) }, "the release is not signed with this copy's key"],
      "statement changed after signing" => [lambda {
        @f.serve_feed(good_feed.merge("statement" => good_feed["statement"].sub("0.2.0", "0.3.0")))
      }, "the release is not signed with this copy's key"],
      "bytes differ from the signed digest" => [lambda {
        @f.serve_feed(good_feed)
        tampered = good.dup
        tampered.setbyte(tampered.bytesize / 2, tampered.getbyte(tampered.bytesize / 2) ^ 1)
        @f.server.route("/release.tar.gz", body: tampered)
      }, "the archive's bytes differ from the signed digest"],
      "longer than signed" => [lambda {
        @f.serve_feed(good_feed)
        @f.server.route("/release.tar.gz", body: good + "more")
      }, "the archive is larger than its signed size"],
      "download cut halfway" => [lambda {
        @f.serve_feed(good_feed)
        @f.server.route("/release.tar.gz", body: good, cut: good.bytesize / 2)
      }, /the download (failed|ended early)/],
      "signed old archive under a new version" => [-> { @f.publish(version: "0.2.0", bundle_version: "0.1.0") },
                                                   "the new bundle's version 0.1.0 is not the signed 0.2.0"],
      "another identifier" => [-> { @f.publish(identifier: "org.example.Other") },
                               "the release is for another program: org.example.Other"],
      "new bundle fails its own check" => [lambda {
        @f.publish { |app| File.write(File.join(app, "Contents", "Resources", "app", "VERSION"), "tampered\n") }
      }, "the new bundle fails its own check: Tarnwick.app is damaged or has been modified (modified file: app/VERSION)."],
      "a .. entry" => [-> { @f.publish(archive: write(crafted.call("dotdot", ["Tarnwick.app/../evil", "0", "x"]))) },
                       "the archive holds a name outside its folder: Tarnwick.app/../evil"],
      "an absolute path" => [-> { @f.publish(archive: write(crafted.call("absolute", ["/tmp/evil", "0", "x"]))) },
                             "the archive holds a name outside its folder: /tmp/evil"],
      "a link out of the bundle" => [-> { @f.publish(archive: write(crafted.call("link", ["Tarnwick.app/out", "2", "../../evil"]))) },
                                     "the archive holds a link out of Tarnwick.app: Tarnwick.app/out"],
      "a hard link out of the bundle" => [-> { @f.publish(archive: write(crafted.call("hard", ["Tarnwick.app/h", "1", "/etc/passwd"]))) },
                                          "the archive holds a hard link: Tarnwick.app/h"],
      "a device file" => [-> { @f.publish(archive: write(crafted.call("device", ["Tarnwick.app/null", "3", nil]))) },
                          "the archive holds a special file: Tarnwick.app/null"],
      "a redirect to plain http elsewhere" => [lambda {
        @f.serve_feed(good_feed)
        @f.server.route("/release.tar.gz", status: 302, headers: { "Location" => "http://updates.example.org/r.tar.gz" })
      }, "the download failed: plain http is used only for 127.0.0.1: http://updates.example.org/r.tar.gz"],
      "a redirect to localhost" => [lambda {
        @f.serve_feed(good_feed)
        @f.server.route("/release.tar.gz", status: 302, headers: { "Location" => "http://localhost:#{@f.server.port}/r.tar.gz" })
      }, "the download failed: plain http is used only for 127.0.0.1: http://localhost:#{@f.server.port}/r.tar.gz"],
      "a redirect to a loopback port no program of the user's holds" => [lambda {
        @f.serve_feed(good_feed)
        @f.server.route("/release.tar.gz", status: 302, headers: { "Location" => "http://127.0.0.1:#{free_port}/r.tar.gz" })
      }, /\Athe download failed: plain http on 127\.0\.0\.1:\d+ is used only when a program of this user's listens there: /],
    }

    before = UpdateE2E.snapshot(@f.apps)
    cases.each do |what, (arrange, reason)|
      arrange.call
      out, err, status = @f.helper("install")
      assert_equal 1, status.exitstatus, "#{what}: #{out}#{err}"
      line = err.delete_prefix("tarnwick-update: ").chomp
      reason.is_a?(Regexp) ? assert_match(reason, line, what) : assert_equal(reason, line, what)
      assert_equal 1, err.lines.size, what
      assert_equal before, UpdateE2E.snapshot(@f.apps), what
      refute File.exist?(File.join(@f.dir, "evil")), what
    end
  end

  def test_a_copy_in_a_folder_the_user_cannot_write_is_left_to_its_installer
    @f.publish
    before = UpdateE2E.snapshot(@f.apps)
    File.chmod(0o555, @f.apps)
    out, _, status = @f.helper("check")
    assert_equal [0, "0.2.0\n"], [status.exitstatus, out]
    _, err, status = @f.helper("install")
    assert_equal [1, "tarnwick-update: This copy of Tarnwick is updated by whoever installed it.\n"], [status.exitstatus, err]
    File.chmod(0o755, @f.apps)
    assert_equal before, UpdateE2E.snapshot(@f.apps)
  end

  def test_install_refuses_while_a_window_or_another_update_runs
    @f.publish
    # A stand-in that runs as this bundle's executable, as a desktop window would.
    executable = File.join(@f.installed, "Contents", "MacOS", "Tarnwick")
    FileUtils.cp("/bin/sleep", executable)
    before = UpdateE2E.snapshot(@f.apps)
    window = spawn(executable, "60")
    UpdateE2E.wait_for("the stand-in to run") { File.readlink("/proc/#{window}/exe") == File.realpath(executable) rescue false }
    _, err, status = @f.helper("install")
    assert_equal [1, "tarnwick-update: Tarnwick is running; quit it first or update from its menu\n"], [status.exitstatus, err]
    Process.kill("KILL", window)
    Process.wait(window)
    assert_equal before, UpdateE2E.snapshot(@f.apps)

    File.open(@f.apps) do |folder|
      folder.flock(File::LOCK_EX)
      _, err, status = @f.helper("install")
      assert_equal [1, "tarnwick-update: another update of this copy is under way\n"], [status.exitstatus, err]
    end
    assert_equal before, UpdateE2E.snapshot(@f.apps)
  end

  def test_check_answers_with_a_plain_reason
    cases = {
      "no feed" => [-> { @f.server.route("/feed.json", status: 404) }, /\Athe update feed cannot be read: the server answered 404/],
      "malformed key" => [-> { @f.install_plist(key: "not a key") }, /\Athis copy's update key is not an Ed25519 key in base64\z/],
      "no feed address" => [-> { @f.install_plist(feed: nil) }, /\Athis copy has no update feed address\z/],
      "http elsewhere" => [-> { @f.install_plist(feed: "http://updates.example.org/feed.json") },
                           /\Athe update feed cannot be read: plain http is used only for 127\.0\.0\.1: /],
    }
    cases.each do |what, (arrange, reason)|
      @f.install_plist
      arrange.call
      _, err, status = @f.helper("check")
      assert_equal 1, status.exitstatus, what
      assert_match reason, err.delete_prefix("tarnwick-update: ").chomp, what
    end
  end

  def test_the_feed_variable_overrides_the_address_but_trusts_only_the_key
    @f.publish
    @f.install_plist(feed: "https://updates.example.org/feed.json")
    @f.env["TARNWICK_UPDATE_FEED"] = @f.server.url("/feed.json")
    out, _, status = @f.helper("check")
    assert_equal [0, "0.2.0\n"], [status.exitstatus, out]

    # Without the key entry there is no updater, whatever the variable says.
    File.write(File.join(@f.installed, "Contents", "Info.plist"), UpdateE2E.plist(version: "0.1.0"))
    _, err, status = @f.helper("check")
    assert_equal [1, "tarnwick-update: this copy of Tarnwick has no updater\n"], [status.exitstatus, err]
  end

  private

  # A loopback port that nothing listens on once this returns.
  def free_port = TCPServer.open("127.0.0.1", 0) { |s| s.addr[1] }

  def write(bytes)
    path = File.join(@f.dir, "crafted-#{Digest::SHA256.hexdigest(bytes)[0, 8]}.tar.gz")
    File.binwrite(path, bytes)
    path
  end
end

# The swap's way back: a new bundle that cannot start, or never shows its page, is swapped
# out again, the old one is started, and the reason is left for it to show.
class UpdateRollBackTest < Minitest::Test
  def setup
    @f = UpdateE2E::Fixture.new
  end

  def teardown
    @f.close
  end

  def test_a_new_bundle_that_fails_to_start_or_to_show_its_page_is_swapped_back
    cases = {
      "cannot start" => ["#!/bin/sh\nexit 1\n", [], "the new version quit before showing its page"],
      "never reaches its page" => ["#!/bin/sh\nexec sleep 600\n", ["--timeout", "3"],
                                   "the new version did not show its page within 3 seconds"],
    }
    cases.each do |what, (executable, options, reason)|
      @f.publish { |app| File.write(File.join(app, "Contents", "MacOS", "Tarnwick"), executable) }
      before = UpdateE2E.snapshot(@f.apps)
      work = @f.prepare
      assert File.directory?(File.join(work, "new", "Tarnwick.app")), what

      _, err, status = @f.helper("finish", work, *options)
      assert_equal [1, "tarnwick-update: #{reason}\n"], [status.exitstatus, err], what
      assert_equal before, UpdateE2E.snapshot(@f.apps), what
      assert_empty @f.leftovers, what
      assert_equal "The update to 0.2.0 was undone: #{reason}.", File.read(@f.state_file("update-failed")), what
      @f.stop_own_processes
    end
  end

  def test_finish_takes_only_a_work_folder_prepared_beside_this_bundle
    foreign = Dir.mktmpdir("tarnwick-update-foreign", @f.dir)
    before = UpdateE2E.snapshot(@f.apps)
    _, err, status = @f.helper("finish", foreign)
    assert_equal [1, "tarnwick-update: not a prepared update: #{foreign}\n"], [status.exitstatus, err]
    assert_equal before, UpdateE2E.snapshot(@f.apps)
  end
end
