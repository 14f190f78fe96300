#!/usr/bin/env python3
"""A bare WebKitGTK window, the yardstick of window_cost.py: one canvas the
size of the presence canvas, redrawn on every animation frame with shapes
like the listening stage's (a filled core, three halos, two arcs).

  bare_canvas.py [--policy always|never|on-demand] [--canvas-acceleration on|off]
                 [--size WxH] [--canvas WxH]

WEBKIT_DISABLE_COMPOSITING_MODE and the GL environment are taken as they
come. Prints one line on standard output for each of: the window on screen
("mapped"), each change of the page's visibility ("visibility visible",
"visibility hidden"), the frames drawn in the last second ("fps N"), and, once,
WebKit's own account of its GL renderer when its GPU page says one
("renderer ..."). Runs until killed.
"""
import argparse
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import GLib, Gtk, WebKit2  # noqa: E402

POLICIES = {
    "always": WebKit2.HardwareAccelerationPolicy.ALWAYS,
    "never": WebKit2.HardwareAccelerationPolicy.NEVER,
    "on-demand": WebKit2.HardwareAccelerationPolicy.ON_DEMAND,
}

PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><style>
  html, body { margin: 0; background: #1d1a18; }
  canvas { display: block; margin: 24px; width: %(w)dpx; height: %(h)dpx; border-radius: 8px; }
</style></head>
<body><canvas></canvas><script>
const canvas = document.querySelector("canvas");
const context = canvas.getContext("2d");
let frames = 0;
function draw(t) {
  frames += 1;
  const d = window.devicePixelRatio || 1, W = %(w)d, H = %(h)d;
  if (canvas.width !== Math.floor(W * d) || canvas.height !== Math.floor(H * d)) {
    canvas.width = Math.floor(W * d); canvas.height = Math.floor(H * d);
  }
  context.setTransform(d, 0, 0, d, 0, 0);
  context.clearRect(0, 0, W, H);
  const cx = W / 2, cy = H / 2, R = Math.min(W, H) * 0.16;
  context.globalAlpha = 1; context.fillStyle = "#24201d"; context.fillRect(0, 0, W, H);
  context.globalAlpha = 0.92; context.fillStyle = "#3fa08f";
  context.beginPath(); context.arc(cx, cy, R, 0, Math.PI * 2); context.fill();
  context.strokeStyle = "#4a423b"; context.lineWidth = 2;
  for (let k = 0; k < 3; k += 1) {
    context.globalAlpha = 0.55 - 0.11 * k;
    context.beginPath();
    context.arc(cx, cy, R + 26 + 28 * k + (Math.sin(t / 360) + 1) * 8 + 2 * k, 0, Math.PI * 2);
    context.stroke();
  }
  const A = R + 76 + 8 * Math.sin(t / 360);
  context.globalAlpha = 0.62; context.strokeStyle = "#3fa08f"; context.lineWidth = 3;
  context.beginPath(); context.arc(cx - 28, cy, A, -0.62, 0.62); context.stroke();
  context.beginPath(); context.arc(cx + 28, cy, A, Math.PI - 0.62, Math.PI + 0.62); context.stroke();
  context.globalAlpha = 1;
  requestAnimationFrame(draw);
}
requestAnimationFrame(draw);
function tell(text) { window.webkit.messageHandlers.bench.postMessage(text); }
document.addEventListener("visibilitychange", () => tell("visibility " + document.visibilityState));
setInterval(() => { tell("fps " + frames); frames = 0; }, 1000);
tell("visibility " + document.visibilityState);
</script></body></html>
"""


def size(text):
    width, _, height = text.partition("x")
    return int(width), int(height)


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def renderer_of(view):
    """WebKit's own GPU page names the renderer it composites with."""
    probe = WebKit2.WebView(web_context=view.get_context())
    probe.get_settings().set_hardware_acceleration_policy(view.get_settings().get_hardware_acceleration_policy())
    probe.get_settings().set_enable_2d_canvas_acceleration(view.get_settings().get_enable_2d_canvas_acceleration())

    def read(_view, event):
        if event != WebKit2.LoadEvent.FINISHED:
            return
        script = ("(() => { const rows = [...document.querySelectorAll('tr')].map(r => r.innerText);"
                  " return rows.filter(r => /Policy|Renderer|GL_|canvas|Compositing|Buffer|DMA|Backend/i.test(r))"
                  ".join(' | ').replace(/\\s+/g, ' '); })()")

        def done(source, result):
            try:
                value = source.evaluate_javascript_finish(result)
                say("renderer " + (value.to_string() or "not given"))
            except GLib.Error as error:
                say("renderer not given (%s)" % error.message)
        probe.evaluate_javascript(script, -1, None, None, None, done)
    probe.connect("load-changed", read)
    probe.load_uri("webkit://gpu")
    return probe


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--policy", choices=sorted(POLICIES), default=None)
    parser.add_argument("--size", type=size, default=(980, 800))
    parser.add_argument("--canvas", type=size, default=(620, 530))
    parser.add_argument("--canvas-acceleration", choices=("on", "off"), default=None,
                        help="the 2D canvas drawn by the GPU (on) or the CPU (off); WebKit's default when not given")
    parser.add_argument("--title", default="Bare canvas")
    parser.add_argument("--no-renderer", action="store_true", help="skip WebKit's GPU page")
    options = parser.parse_args()

    window = Gtk.Window(title=options.title)
    window.set_default_size(*options.size)
    window.connect("destroy", Gtk.main_quit)
    content = WebKit2.UserContentManager()
    content.register_script_message_handler("bench")
    content.connect("script-message-received::bench", lambda _m, value: say(value.get_js_value().to_string()))
    view = WebKit2.WebView(user_content_manager=content)
    if options.policy:
        view.get_settings().set_hardware_acceleration_policy(POLICIES[options.policy])
    if options.canvas_acceleration:
        view.get_settings().set_enable_2d_canvas_acceleration(options.canvas_acceleration == "on")
    settings = view.get_settings()
    say("settings policy %s, canvas acceleration %s" % (
        settings.get_hardware_acceleration_policy().value_nick, settings.get_enable_2d_canvas_acceleration()))
    window.add(view)
    window.connect("map-event", lambda *_: say("mapped") or False)
    view.load_html(PAGE % {"w": options.canvas[0], "h": options.canvas[1]}, "about:blank")
    window.show_all()
    probes = [] if options.no_renderer else [renderer_of(view)]
    window.connect("destroy", lambda *_: probes.clear())
    Gtk.main()


if __name__ == "__main__":
    main()
