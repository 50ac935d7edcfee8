# frozen_string_literal: true

module Tarnwick
  # A backup is one file, readable with a pager up to the first file's bytes:
  #
  #   TARNWICK-BACKUP 1
  #   {"app_version":"0.1.0","created_at":"...","files":[{"path":"tarnwick.db","size":812,"sha256":"..."}]}
  #   <the files' bytes, back to back, in the order listed>
  #   SHA256 <digest of every byte above this line>
  #
  # The trailer comes last so that a copy cut short is told apart from a damaged one. The
  # token is not data: a restored board gets the token of the server that runs next.
  module Backup
    MAGIC = "TARNWICK-BACKUP"
    FORMAT_VERSION = 1
    ATTACHMENTS = "attachments"
    TRAILER = /\ASHA256 ([0-9a-f]{64})\n\z/.freeze
    TRAILER_SIZE = "SHA256 \n".bytesize + 64

    # A backup that is not restored, with the one line that tells the user why.
    class Refused < StandardError; end

    def self.create(home, file, now: Time.now)
      files = collect(home)
      AtomicFile.write(file, encode(files, now: now), mode: 0o600)
      files.size
    rescue SystemCallError => e
      raise Refused, "Cannot back up to #{file}: #{e.message}."
    end

    # Everything is checked before the data folder is touched; only then are the files
    # written beside the old ones and renamed into place.
    def self.restore(home, file)
      files = decode(read(file), file)
      Paths.ensure_home(home)
      install(home, files)
      files.size
    end

    def self.collect(home)
      db = File.join(home, DataStore::FILE)
      raise Refused, "Nothing to back up: #{home} holds no Tarnwick data." unless File.file?(db)

      files = [[DataStore::FILE, File.binread(db)]]
      root = File.join(home, ATTACHMENTS)
      Dir.glob("**/*", File::FNM_DOTMATCH, base: root).sort.each do |rel|
        full = File.join(root, rel)
        # A link could lead out of the data folder; attachments are always plain files.
        next if File.symlink?(full) || !File.file?(full)

        files << ["#{ATTACHMENTS}/#{rel}", File.binread(full)]
      end
      files
    end

    def self.encode(files, now:)
      header = {
        "app_version" => Tarnwick.version,
        "created_at" => now.utc.iso8601,
        "files" => files.map do |path, bytes|
          { "path" => path, "size" => bytes.bytesize, "sha256" => Digest::SHA256.hexdigest(bytes) }
        end
      }
      body = +"#{MAGIC} #{FORMAT_VERSION}\n".b
      body << JSON.generate(header).b << "\n"
      files.each { |_, bytes| body << bytes.b }
      body << "SHA256 #{Digest::SHA256.hexdigest(body)}\n"
    end

    def self.read(file)
      raise Refused, "Cannot restore: there is no file at #{file}." unless File.exist?(file)

      File.binread(file)
    rescue SystemCallError => e
      raise Refused, "Cannot restore: #{file} cannot be read (#{e.message})."
    end

    def self.decode(bytes, file)
      first_line, rest = bytes.split("\n", 2)
      magic, version = first_line.to_s.split(" ", 2)
      unless magic == MAGIC && version&.match?(/\A[0-9]{1,9}\z/)
        raise Refused, "Cannot restore: #{file} is not a Tarnwick backup."
      end
      unless version.to_i == FORMAT_VERSION
        raise Refused, "Cannot restore: #{file} is a backup of format #{version.to_i}, which this version cannot read."
      end

      trailer = bytes.byteslice(-TRAILER_SIZE, TRAILER_SIZE) if bytes.bytesize >= TRAILER_SIZE
      digest = trailer && TRAILER.match(trailer)&.[](1)
      raise Refused, "Cannot restore: #{file} is incomplete; the backup was cut short." unless digest && rest

      signed = bytes.byteslice(0, bytes.bytesize - TRAILER_SIZE)
      unless Digest::SHA256.hexdigest(signed) == digest
        raise Refused, "Cannot restore: #{file} is damaged (its checksum does not match)."
      end

      files = unpack(signed.byteslice(first_line.bytesize + 1, signed.bytesize).to_s, file)
      check(files, file)
      files
    end

    # The checksum has passed, so a shape that does not add up is a backup written wrongly,
    # not one damaged on the way.
    def self.unpack(signed, file)
      header_line, body = signed.split("\n", 2)
      header = JSON.parse(header_line.to_s)
      entries = header.is_a?(Hash) ? header["files"] : nil
      damaged = "Cannot restore: #{file} is damaged (its contents do not match its index)."
      raise Refused, damaged unless entries.is_a?(Array) && body

      offset = 0
      files = entries.map do |entry|
        raise Refused, damaged unless entry.is_a?(Hash) && entry["path"].is_a?(String)

        size = entry["size"]
        raise Refused, damaged unless size.is_a?(Integer) && size >= 0 && offset + size <= body.bytesize

        bytes = body.byteslice(offset, size)
        offset += size
        raise Refused, damaged unless Digest::SHA256.hexdigest(bytes) == entry["sha256"]

        [entry["path"], bytes]
      end
      raise Refused, damaged unless offset == body.bytesize

      files
    rescue JSON::ParserError, EncodingError
      raise Refused, damaged
    end

    def self.check(files, file)
      paths = files.map(&:first)
      files.each do |path, _|
        unless inside?(path)
          raise Refused, "Cannot restore: #{file} names a file outside the data folder (#{path.inspect})."
        end
        unless path == DataStore::FILE || path.start_with?("#{ATTACHMENTS}/")
          raise Refused, "Cannot restore: #{file} holds a file that is not Tarnwick data (#{path})."
        end
      end
      if paths.uniq.size != paths.size
        raise Refused, "Cannot restore: #{file} is damaged (it lists a file twice)."
      end

      db = files.find { |path, _| path == DataStore::FILE }
      raise Refused, "Cannot restore: #{file} holds no board." unless db
      raise Refused, "Cannot restore: the board in #{file} cannot be read." unless DataStore.parse(db[1])
    end

    def self.inside?(path)
      return false if path.empty? || path.start_with?("/") || path.include?("\0") || path.include?("\\")

      path.split("/", -1).none? { |part| part.empty? || part == "." || part == ".." }
    end

    def self.install(home, files)
      staging = Dir.mktmpdir(".restore-", home)
      fresh = File.join(staging, "new")
      files.each do |path, bytes|
        target = File.join(fresh, path)
        FileUtils.mkdir_p(File.dirname(target), mode: 0o700)
        File.open(target, File::WRONLY | File::CREAT | File::EXCL | File::BINARY, 0o600) do |f|
          f.write(bytes)
          f.fsync
        end
      end
      swap_attachments(home, staging)
      File.rename(File.join(fresh, DataStore::FILE), File.join(home, DataStore::FILE))
    rescue SystemCallError => e
      raise Refused, "Cannot restore into #{home}: #{e.message}."
    ensure
      FileUtils.rm_rf(staging) if staging
    end

    # The old attachments go into the staging folder, which is removed at the end, so the
    # folder afterwards holds exactly what the backup holds.
    def self.swap_attachments(home, staging)
      current = File.join(home, ATTACHMENTS)
      incoming = File.join(staging, "new", ATTACHMENTS)
      retired = File.join(staging, "old")
      had = File.exist?(current) || File.symlink?(current)
      File.rename(current, retired) if had
      begin
        File.rename(incoming, current) if File.directory?(incoming)
      rescue SystemCallError
        File.rename(retired, current) if had
        raise
      end
    end
  end
end
