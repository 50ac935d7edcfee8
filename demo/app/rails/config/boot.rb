# frozen_string_literal: true

# Loads the tool's own code without Bundler: rack and webrick come from the system, and the
# commands that do not serve (backup, restore, status) should start without loading them.
$LOAD_PATH.unshift(File.expand_path("../lib", __dir__))

require "digest"
require "fileutils"
require "json"
require "securerandom"
require "time"
require "tmpdir"

require "tarnwick/paths"
require "tarnwick/atomic_file"
require "tarnwick/instance_proof"
require "tarnwick/token_store"
require "tarnwick/seed"
require "tarnwick/data_store"
require "tarnwick/backup"
require "tarnwick/faults"
require "tarnwick/live_demo"
require "tarnwick/parent_watch"
require "tarnwick/router"
require "tarnwick/server"
require "tarnwick/cli"
