#!/usr/bin/env python3
"""One spoken turn and one typed turn through the whole application.

The real window runs the embedded page against fake providers and a fake
agent gateway on loopback (see session.py). First pass: a click on Speak, a
spoken sentence into the virtual microphone; the turn must reach the gateway
signed with the agent's secret and carrying the live transcript, the gateway's
signed status and final replies must be accepted by the app's callback server,
the synthesis request must carry the final reply's text, and the reply must
play on the sound server. Second pass: the Space key silences the microphone
and a turn is typed in the typed-turn dock; the same chain must hold. Third
pass: a gateway that takes a typed turn and never answers, then a synthesis
that never answers; each must end in the core's error on the page within the
app's call bounds (shortened for the test through ORVANE_TEST_CALL_BOUND_MS),
with the connection let go, and Speak and Send must work afterwards. Last
pass: the sound server dies while Speak is on; the page must say the
microphone is lost, and once the server is back a spoken turn must get
through with no action of the user.

Usage: whole_app_test.py APP FAKES PROVIDER_PORT (run by whole_app_test.sh).
Exit status 77 (skipped) only when PulseAudio cannot run here at all.
"""
import sys

import session
from session import Failure, SkipTest, now_ms

TYPED_TURN = "Please tell me a short story about a lighthouse."
UNANSWERED_TURN = "Are you still there?"
UNSPOKEN_TURN = "Say something I will not hear."
# Every call of the app under test gives up after this long without an answer.
CALL_BOUND_MS = 4000
LOUD_SPEECH_RMS = 0.02


def check(condition, message):
    if not condition:
        raise Failure(message)


def events_text(app, since):
    return "\n".join(str(e) for e in app.fakes.events if e["at"] >= since and e["event"] != "stt_audio")


def expect_turn(app, since, text, what):
    turn = app.fakes.wait_event("turn", since, timeout=60)
    check(turn is not None, "%s: no turn reached the gateway; what the fakes saw:\n%s" % (what, events_text(app, since)))
    check(turn["target"] == "/webhooks/orvane", "%s: turn posted to %s" % (what, turn["target"]))
    check("X-Hub-Signature-256" in turn["headers"], "%s: the turn carries no signature header" % what)
    check(turn["signatureValid"], "%s: the turn is not signed with the agent's webhook secret" % what)
    body = turn["body"]
    check(isinstance(body, dict) and body.get("text") == text,
          "%s: the turn carries %r, not %r" % (what, body.get("text") if isinstance(body, dict) else body, text))
    callback = (body.get("meta") or {}).get("callback_url") or ""
    check(callback.startswith("http://127.0.0.1:") and callback.endswith("/reply"),
          "%s: the turn's callback URL is %r" % (what, callback))
    return turn


def expect_replies_accepted(app, turn, what):
    statuses = []
    for index in (1, 2):
        answered = app.fakes.wait_event("reply_answered", turn["at"], count=index, timeout=60)
        check(answered is not None, "%s: the gateway's reply %d was never answered" % (what, index))
        statuses.append(answered["status"])
    check(statuses == [204, 204], "%s: the callback server answered the status and final replies with %s" % (what, statuses))


def expect_synthesis(app, turn, what):
    tts = app.fakes.wait_event("tts", turn["at"], timeout=60)
    check(tts is not None, "%s: no synthesis request after the reply; what the fakes saw:\n%s"
          % (what, events_text(app, turn["at"])))
    check((tts["body"] or {}).get("text") == session.FINAL_REPLY,
          "%s: the synthesis request carries %r" % (what, (tts["body"] or {}).get("text")))
    check(tts["apiKey"] == session.ELEVENLABS_KEY, "%s: the synthesis request carries the wrong API key" % what)
    check(tts["target"].startswith("/v1/text-to-speech/" + session.VOICE_ID),
          "%s: synthesis requested at %s" % (what, tts["target"]))
    return tts


def expect_playback(app, tts, what):
    # The first reply of a fresh HOME waits for GStreamer to build its registry.
    streams = session.wait_for(lambda: app.sink_inputs(), 60, step=0.02)
    check(streams, "%s: no playback stream appeared on the sound server's sink" % what)
    sound = session.wait_for(lambda: [t for t in app.sink.sound_at if t > tts["at"]], 60)
    check(sound, "%s: the reply made no sound on the sink" % what)
    # The reply plays to its end before the next pass starts.
    session.wait_for(lambda: not app.sink_inputs(), 60, step=0.1)
    return now_ms()


def close_first_run_guide():
    # A first start opens the first-run guide over the console, as a user
    # sees it; the user closes it before reaching for Speak.
    close = session.wait_for_control("push button", "Close first-run guide", timeout=15)
    if close is not None:
        session.click(close)


def spoken_pass(app):
    speak = session.wait_for_control("push button", "Speak", timeout=60)
    check(speak is not None, "the Speak control never appeared (%s); app log:\n%s"
          % (session.display_state(), app.app_log_text()))
    close_first_run_guide()
    speak = session.wait_for_control("push button", "Speak", timeout=60)
    check(speak is not None, "the Speak control went away after the first-run guide closed")
    since = now_ms()
    session.click(speak)
    streaming = app.fakes.wait_event("stt_audio", since, timeout=60)
    check(streaming is not None, "Speak opened no live transcription session; what the fakes saw:\n%s\napp log:\n%s"
          % (events_text(app, since), app.app_log_text()))
    # Speech starts once the session has carried a little of the silence before it.
    check(app.fakes.wait_event("stt_audio", since, count=5, timeout=60) is not None,
          "the live transcription session stopped receiving audio")
    speech_start = now_ms()
    app.microphone.say(session.pcm_of(session.SPOKEN_SENTENCE)).wait(30)
    turn = expect_turn(app, since, session.TRANSCRIPT, "spoken turn")
    heard = [e for e in app.fakes.of("stt_audio", speech_start) if e["at"] <= turn["at"] and e["rms"] > LOUD_SPEECH_RMS]
    check(heard, "spoken turn: the live session never received the spoken sentence")
    check(app.fakes.of("stt_commit", speech_start), "spoken turn: the live session was never committed")
    expect_replies_accepted(app, turn, "spoken turn")
    played = expect_playback(app, expect_synthesis(app, turn, "spoken turn"), "spoken turn")
    # After a reply the loop listens again with a new live session.
    check(app.fakes.wait_event("stt_audio", played, timeout=60) is not None,
          "spoken turn: voice detection did not re-arm after the reply; fakes:\n%s\napp log:\n%s" % (events_text(app, played - 5000), app.app_log_text()))


def typed_pass(app):
    session.press_key("space")
    silenced = session.wait_for_control("push button", "Speak", timeout=60)
    check(silenced is not None, "the Space key did not silence the microphone")
    dock = session.wait_for_control("push button", "Open typed turn input", timeout=60)
    check(dock is not None, "no control opens the typed-turn dock")
    session.click(dock)
    field = session.wait_for_control("entry", "Typed turn", timeout=60)
    check(field is not None, "the typed-turn field did not appear or stays disabled")
    session.click(field)
    since = now_ms()
    session.type_text(TYPED_TURN)
    session.press_key("Return")
    turn = expect_turn(app, since, TYPED_TURN, "typed turn")
    expect_replies_accepted(app, turn, "typed turn")
    expect_playback(app, expect_synthesis(app, turn, "typed turn"), "typed turn")


def send_typed(text):
    field = session.wait_for_control("entry", "Typed turn", timeout=60)
    check(field is not None, "the typed-turn field is not usable")
    session.click(field)
    session.type_text(text)
    send = session.wait_for_control("push button", "Send", timeout=30)
    check(send is not None, "the Send button is not usable with a typed turn in the field")
    session.press_key("Return")


def expect_usable_controls(what):
    check(session.wait_for_control("push button", "Speak", timeout=30) is not None,
          "%s: the Speak control is not usable afterwards" % what)
    check(session.wait_for_control("entry", "Typed turn", timeout=30) is not None,
          "%s: the typed-turn field is not usable afterwards" % what)


def unanswered_pass(app):
    # After the typed pass the microphone is silenced and the dock is open.
    app.fakes.command("gateway silent")
    since = now_ms()
    send_typed(UNANSWERED_TURN)
    check(app.fakes.wait_event("gateway_held", since, timeout=60) is not None,
          "the typed turn never reached the silent gateway; what the fakes saw:\n%s" % events_text(app, since))
    gave_up = "the Hermes gateway did not answer within %d s" % (CALL_BOUND_MS // 1000)
    check(session.wait_for_text(gave_up, timeout=60) is not None,
          "the page never showed %r; app log:\n%s" % (gave_up, app.app_log_text()))
    released = app.fakes.wait_event("gateway_released", since, timeout=30)
    check(released is not None, "the app kept its connection to the silent gateway open")
    check(released["heldMs"] >= CALL_BOUND_MS - 100,
          "the app let the silent gateway go after %d ms, before its bound" % released["heldMs"])
    expect_usable_controls("silent gateway")

    app.fakes.command("gateway answers")
    app.fakes.command("tts silent")
    since = now_ms()
    send_typed(UNSPOKEN_TURN)
    turn = expect_turn(app, since, UNSPOKEN_TURN, "unspoken turn")
    expect_replies_accepted(app, turn, "unspoken turn")
    check(app.fakes.wait_event("tts_held", turn["at"], timeout=60) is not None,
          "no synthesis request reached the silent synthesis; what the fakes saw:\n%s" % events_text(app, since))
    gave_up = "ElevenLabs did not answer within %d s" % (CALL_BOUND_MS // 1000)
    check(session.wait_for_text(gave_up, timeout=60) is not None,
          "the page never showed %r; app log:\n%s" % (gave_up, app.app_log_text()))
    expect_usable_controls("silent synthesis")
    app.fakes.command("tts answers")

    # Speak still starts a live session.
    since = now_ms()
    session.click(session.wait_for_control("push button", "Speak", timeout=30))
    check(app.fakes.wait_event("stt_audio", since, timeout=60) is not None,
          "Speak opened no live transcription session after the unanswered calls")


def lost_microphone_pass(app):
    # Speak is on and the loop waits for speech when the sound server dies.
    since = now_ms()
    app.kill_pulse()
    check(session.wait_for_text("Microphone lost", timeout=60) is not None,
          "the page never said the microphone was lost; app log:\n%s" % app.app_log_text())
    app.restart_pulse()
    back = now_ms()
    check(session.wait_for(lambda: session.wait_for_text("Microphone lost", timeout=0.1) is None, 60),
          "the page still says the microphone is lost after the sound server came back")
    # The user speaks again without touching anything: the turn gets through.
    check(app.fakes.wait_event("stt_audio", back, timeout=60) is not None,
          "no audio reached the live transcription after the sound server came back; app log:\n%s"
          % app.app_log_text())
    app.microphone.say(session.pcm_of(session.SPOKEN_SENTENCE)).wait(30)
    turn = expect_turn(app, since, session.TRANSCRIPT, "turn after the sound server came back")
    expect_replies_accepted(app, turn, "turn after the sound server came back")


def main():
    app_binary, fakes_binary, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
    try:
        app = session.WholeApp(app_binary, fakes_binary, port)
    except SkipTest as skip:
        print("SKIP: %s" % skip, file=sys.stderr)
        return session.SKIP
    except (Failure, OSError) as failure:
        print("FAIL: the set-up did not start: %s" % failure, file=sys.stderr)
        return 1
    try:
        app.start_app({"ORVANE_TEST_CALL_BOUND_MS": str(CALL_BOUND_MS)})
        spoken_pass(app)
        typed_pass(app)
        unanswered_pass(app)
        lost_microphone_pass(app)
        unexpected = app.fakes.of("unexpected_request")
        check(not unexpected, "the app called provider routes the test does not serve: %s" % unexpected)
        code = app.stop_app()
        check(code in (0, -15), "the app ended with status %s:\n%s" % (code, app.app_log_text()))
        print("whole app: spoken and typed turns reached the gateway signed, replies accepted, spoken back;"
              " a silent gateway and a silent synthesis ended in their errors; a restarted sound server was"
              " heard again")
        return 0
    except Failure as failure:
        print("FAIL: %s" % failure, file=sys.stderr)
        return 1
    finally:
        app.close()


if __name__ == "__main__":
    sys.exit(main())
