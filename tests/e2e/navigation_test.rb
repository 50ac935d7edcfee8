# frozen_string_literal: true

# Navigation of the built program: the window keeps the server's page, and outside
# addresses the user asked for go to the default application, here a recorder that
# writes each address it is handed to a file.
#
#   TARNWICK_APP=<build>/Tarnwick.app tests/gtk/with_display.sh ruby tests/e2e/navigation_test.rb [-n /name/]

require_relative "e2e_helper"

class NavigationTest < Minitest::Test
  include E2E::DesktopRuns

  # The default application for web and mail addresses, in the run's own XDG folders.
  def install_recorder(run)
    E2E.install_recorder(run, %w[x-scheme-handler/http x-scheme-handler/https x-scheme-handler/mailto])
  end

  # Drawn with the processor, which the toolkits are told through the environment at
  # start-up; what the window opens later must not inherit that.
  def test_foreign_addresses_go_to_the_default_application_and_the_page_stays
    run = desktop
    record = install_recorder(run)
    run.start("TARNWICK_RENDERER" => "cpu", "TARNWICK_EVAL_JS" => <<~JS)
      const start = location.href;
      const a = document.createElement("a");
      a.href = "https://example.com/clicked";
      document.body.append(a);
      a.click();
      const opened = window.open("https://example.org/opened?x=1");
      const framed = document.createElement("iframe");
      framed.src = "http://127.0.0.1:9/framed";
      document.body.append(framed);
      location.href = "data:text/html,not%20shown";
      await new Promise((r) => setTimeout(r, 1500));
      return JSON.stringify({ same: location.href === start, opened: opened === null, origin: location.origin });
    JS
    out = JSON.parse(run.wait_for_eval)
    assert out["same"], "the view keeps its page"
    assert out["opened"], "window.open gives no window"
    assert_equal "http://127.0.0.1:#{run.port}", out["origin"]
    lines = E2E.wait_for("the recorder") { File.exist?(record) && File.read(record).lines.size >= 2 && File.read(record).lines.map(&:chomp) }
    assert_equal ["https://example.com/clicked", "https://example.org/opened?x=1"].sort, lines.sort
    refute_match(/^(GDK_GL|WEBKIT_DISABLE_COMPOSITING_MODE)=/, File.read("#{record}.env"))
  end
end
