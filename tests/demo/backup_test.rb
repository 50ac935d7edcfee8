# frozen_string_literal: true

require_relative "test_helper"

class BackupTest < Minitest::Test
  include DemoSupport::Fixtures
  parallelize_me!

  MAGIC = "TARNWICK-BACKUP 1\n"

  def board(title)
    JSON.pretty_generate(
      "format" => "tarnwick-db", "schema" => 1,
      "tickets" => [{ "id" => "TW-1", "title" => title, "column" => "doing" }],
      "sessions" => [{ "id" => "s-1", "provider" => "claude", "state" => "permission", "ticket" => "TW-1",
                       "activity_at" => "2025-03-04T05:06:07Z", "approval" => { "id" => 7, "summary" => "Run tests" } }],
      "agents" => []
    )
  end

  def fill_home(dir, title:, attachments:)
    FileUtils.mkdir_p(dir)
    File.write(File.join(dir, "tarnwick.db"), board(title))
    File.write(File.join(dir, "token"), "#{'ab' * 32}\n")
    attachments.each do |path, bytes|
      target = File.join(dir, "attachments", path)
      FileUtils.mkdir_p(File.dirname(target))
      File.binwrite(target, bytes)
    end
  end

  # Every entry below the folder with its type, permissions and bytes.
  def snapshot(dir)
    Dir.glob("**/*", File::FNM_DOTMATCH, base: dir).reject { |p| p == "." || p.end_with?("/.") }.sort.to_h do |rel|
      full = File.join(dir, rel)
      stat = File.lstat(full)
      [rel, [stat.ftype, stat.mode, stat.file? ? File.binread(full) : nil]]
    end
  end

  def data_files(dir)
    snapshot(dir).reject { |rel, _| rel == "token" }.transform_values(&:last)
  end

  # Written here from the format's description rather than by the tool, so crafted backups
  # can say things the tool never would.
  def craft(files, magic: MAGIC, sizes: nil)
    index = files.each_with_index.map do |(path, bytes), i|
      { "path" => path, "size" => sizes ? sizes[i] : bytes.bytesize, "sha256" => Digest::SHA256.hexdigest(bytes) }
    end
    signed = magic.b + JSON.generate("app_version" => "0.1.0", "created_at" => "2025-03-04T05:06:07Z", "files" => index).b + "\n"
    files.each { |_, bytes| signed << bytes.b }
    signed + "SHA256 #{Digest::SHA256.hexdigest(signed)}\n"
  end

  def test_backup_then_restore_brings_back_the_board_and_its_attachments
    original = home("original")
    fill_home(original, title: "Before the backup",
                        attachments: { "TW-1/log.txt" => "first run\n", "TW-1/shot.png" => "\x89PNG\0\xff".b })
    saved = data_files(original)
    file = File.join(@scratch, "board.tarnwick-backup")

    status, out, = DemoSupport.tool("backup", file, env: { "TARNWICK_HOME" => original })
    assert_equal 0, status
    assert_equal 1, out.lines.size
    bytes = File.binread(file)
    assert bytes.start_with?(MAGIC)
    refute_includes bytes, "ab" * 32, "the token stays out of backups"
    assert_equal 0o600, File.stat(file).mode & 0o777
    assert_equal ["board.tarnwick-backup", "original"], Dir.children(@scratch).sort, "no temporary files left"

    File.write(File.join(original, "tarnwick.db"), board("Changed since"))
    FileUtils.rm_rf(File.join(original, "attachments", "TW-1"))
    File.write(File.join(original, "attachments", "later.txt"), "added after the backup")
    token = File.read(File.join(original, "token"))

    status, out, = DemoSupport.tool("restore", file, env: { "TARNWICK_HOME" => original })
    assert_equal [0, 1], [status, out.lines.size], out
    assert_equal saved, data_files(original)
    assert_equal token, File.read(File.join(original, "token")), "restore leaves the token alone"

    fresh = home("fresh/nested")
    status, = DemoSupport.tool("restore", file, env: { "TARNWICK_HOME" => fresh })
    assert_equal 0, status
    assert_equal saved, data_files(fresh)

    s = serving(home: fresh)
    titles = JSON.parse(s.authorized("/api/sessions").body)["sessions"].map { |x| x.dig("ticket", "title") }
    assert_equal ["Before the backup"], titles
  end

  def test_backup_of_a_folder_without_data_is_refused
    FileUtils.mkdir_p(home)
    file = File.join(@scratch, "empty.backup")
    status, out, err = DemoSupport.tool("backup", file, env: { "TARNWICK_HOME" => home })
    assert_equal 1, status
    assert_empty out
    assert_equal 1, err.lines.size
    refute File.exist?(file)
  end

  def test_restore_refuses_anything_but_a_sound_backup_and_changes_nothing
    good_db = board("Current board")
    good = craft([["tarnwick.db", good_db]])
    flipped = good.dup.tap { |b| b[b.index("Current")] = "K" }
    escape_target = File.join(@scratch, "escaped.db")
    cases = {
      "missing" => [nil, /no file/],
      "a folder" => [:dir, /cannot be read/],
      "empty" => ["", /not a Tarnwick backup/],
      "plain text" => ["hello\n", /not a Tarnwick backup/],
      "json" => ['{"files":[]}', /not a Tarnwick backup/],
      "newer format" => [craft([["tarnwick.db", good_db]], magic: "TARNWICK-BACKUP 2\n"), /format 2/],
      "cut short" => [good.byteslice(0, good.bytesize - 30), /cut short/],
      "cut in half" => [good.byteslice(0, good.bytesize / 2), /cut short/],
      "checksum" => [flipped, /checksum/],
      "sizes" => [craft([["tarnwick.db", good_db]], sizes: [good_db.bytesize - 1]), /damaged/],
      "parent path" => [craft([["tarnwick.db", good_db], ["../escaped.db", "x"]]), /outside the data folder/],
      "absolute path" => [craft([["tarnwick.db", good_db], [escape_target, "x"]]), /outside the data folder/],
      "climbing path" => [craft([["tarnwick.db", good_db], ["attachments/../../escaped.db", "x"]]), /outside the data folder/],
      "token" => [craft([["tarnwick.db", good_db], ["token", "0" * 64]]), /not Tarnwick data/],
      "other file" => [craft([["tarnwick.db", good_db], ["bin/tarnwick", "#!/bin/sh\n"]]), /not Tarnwick data/],
      "twice" => [craft([["tarnwick.db", good_db], ["tarnwick.db", good_db]]), /twice/],
      "no board" => [craft([["attachments/a.txt", "x"]]), /no board/],
      "unreadable board" => [craft([["tarnwick.db", "garbage"]]), /board .* cannot be read/]
    }

    data = home("data")
    fill_home(data, title: "Current board", attachments: { "keep.txt" => "keep me" })
    before = snapshot(data)

    cases.each do |name, (content, reason)|
      file = File.join(@scratch, "case.backup")
      FileUtils.rm_rf(file)
      case content
      when nil then nil
      when :dir then FileUtils.mkdir_p(file)
      else File.binwrite(file, content)
      end
      status, out, err = DemoSupport.tool("restore", file, env: { "TARNWICK_HOME" => data })
      assert_equal 1, status, name
      assert_equal 1, out.lines.size, "#{name}: #{out}"
      assert_match reason, out, name
      assert_empty err, name
      assert_equal before, snapshot(data), "#{name} changed the data folder"
      refute File.exist?(escape_target), name
    end

    missing = home("never-made")
    status, = DemoSupport.tool("restore", File.join(@scratch, "nothing"), env: { "TARNWICK_HOME" => missing })
    assert_equal 1, status
    refute File.exist?(missing), "a refused restore creates no data folder"
  end
end
