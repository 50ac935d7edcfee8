# frozen_string_literal: true

module Tarnwick
  module AtomicFile
    # Writes beside the target and renames over it, so readers see the old bytes or the new
    # ones, never half a file. The temporary file is created with +mode+ from its first byte:
    # a token or a backup is never readable by others, not even for a moment.
    def self.write(path, bytes, mode: 0o600)
      tmp = File.join(File.dirname(path), ".#{File.basename(path)}.#{SecureRandom.hex(6)}.tmp")
      File.open(tmp, File::WRONLY | File::CREAT | File::EXCL | File::BINARY, mode) do |f|
        f.write(bytes)
        f.flush
        f.fsync
      end
      File.rename(tmp, path)
    rescue StandardError
      File.unlink(tmp) if tmp && File.file?(tmp)
      raise
    end
  end
end
