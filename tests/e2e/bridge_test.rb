# frozen_string_literal: true

# The page bridge of the built program: the server page calls the desktop functions, and
# frames inside it that are not the server's own documents are refused. Which document
# each frame's post is attributed to, srcdoc and other origins included, is tested on the
# web view itself (tests/gtk/web_view_test.cc).
#
#   TARNWICK_APP=<build>/Tarnwick.app tests/gtk/with_display.sh ruby tests/e2e/bridge_test.rb [-n /name/]

require_relative "e2e_helper"

class BridgeTest < Minitest::Test
  # Every result is "value <json>", "empty" or "error <message>"; a post that is never
  # answered shows up as the eval line never coming.
  HELPERS = <<~JS
    const settle = (p) => p.then((v) => v === undefined ? "empty" : "value " + JSON.stringify(v),
                                 (e) => "error " + e.message);
    const ask = (w) => settle(w.webkit.messageHandlers.tarnwick.postMessage({ cmd: "background", arg: null }));
    const frame = (attrs) => new Promise((resolve) => {
      const f = document.createElement("iframe");
      Object.assign(f, attrs);
      f.onload = () => resolve(f);
      document.body.append(f);
    });
  JS

  include E2E::DesktopRuns

  def test_the_server_page_calls_each_bridge_function
    run = desktop
    script = HELPERS + <<~JS
      const d = window.tarnwickDesktop;
      const out = {};
      out.background = await settle(d.background());
      out.reveal = d.reveal(12345);
      out.openLoginItems = d.openLoginItems();
      out.unknown = await settle(window.webkit.messageHandlers.tarnwick.postMessage({ cmd: "Background", arg: null }));
      out.bareString = await settle(window.webkit.messageHandlers.tarnwick.postMessage("background"));
      // Many posts at once: each one settles exactly once.
      const many = await Promise.all(Array.from({ length: 10000 }, () => settle(d.background())));
      out.many = many.length;
      out.manyAlike = many.every((r) => r === out.background);
      out.frozen = Object.isFrozen(d);
      return JSON.stringify(out);
    JS
    run.start("TARNWICK_EVAL_JS" => script)
    out = JSON.parse(run.wait_for_eval)

    assert_equal 'value {"enabled":false,"status":"not_registered"}', out["background"]
    assert_nil out["reveal"], "reveal returns no promise"
    assert_nil out["openLoginItems"], "openLoginItems returns no promise"
    assert_equal "error unknown command Background", out["unknown"]
    assert_equal "error not allowed", out["bareString"]
    assert_equal 10000, out["many"]
    assert out["manyAlike"]
    assert out["frozen"]
  end

  def test_only_frames_showing_the_servers_own_documents_are_answered
    run = desktop
    script = HELPERS + <<~JS
      const out = {};
      // The server's pages refuse to be framed; one of its assets is a document of its
      // origin all the same.
      const asset = document.querySelector("link[rel=stylesheet]").getAttribute("href");
      const own = await frame({ src: asset });
      out.own = await ask(own.contentWindow);

      const blank = await frame({});
      out.blank = await ask(blank.contentWindow);

      // The server's policy lets no script run inside a srcdoc frame; its own handler,
      // reached from here, still speaks for about:srcdoc.
      const srcdoc = await frame({ srcdoc: "<p>inside</p>" });
      out.srcdoc = await ask(srcdoc.contentWindow);

      // WebKit's own postMessage, dug out of the prototype, carries no sender at all.
      const h = window.webkit.messageHandlers.tarnwick;
      out.prototypeRoute = await settle(Object.getPrototypeOf(h).postMessage.call(h, { cmd: "background", arg: null }));
      return JSON.stringify(out);
    JS
    run.start("TARNWICK_EVAL_JS" => script)
    out = JSON.parse(run.wait_for_eval)

    assert_equal 'value {"enabled":false,"status":"not_registered"}', out["own"]
    %w[blank srcdoc prototypeRoute].each do |key|
      assert_equal "error not allowed", out[key], key
    end
  end
end
