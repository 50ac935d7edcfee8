# frozen_string_literal: true

Tarnwick::Application.routes = Tarnwick::Router.new do
  get "/", to: [Tarnwick::PagesController, :index]
  get "/assets/:name", to: [Tarnwick::PagesController, :asset]

  get "/api/health", to: [Tarnwick::HealthController, :show]
  get "/api/version", to: [Tarnwick::HealthController, :version]
  get "/api/sessions", to: [Tarnwick::AgentsController, :sessions]
  get "/api/agents/overview", to: [Tarnwick::AgentsController, :overview]
end
