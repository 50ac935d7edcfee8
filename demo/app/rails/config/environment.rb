# frozen_string_literal: true

# Everything the web application needs, on top of the tool's own code.
require "rack"
require_relative "boot"

require_relative "../app/models/board"
require_relative "../app/controllers/application_controller"
require_relative "../app/controllers/health_controller"
require_relative "../app/controllers/agents_controller"
require_relative "../app/controllers/pages_controller"
require_relative "application"
require_relative "routes"
