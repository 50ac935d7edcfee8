# frozen_string_literal: true

# The server sets Tarnwick.config (data folder, this run's token, test switches) before it
# loads this file.
require_relative "config/environment"

config = Tarnwick.config
use Rack::Head
use Tarnwick::Faults::Stall if config.faults.never_answer?
run Tarnwick::Application.new(config)
