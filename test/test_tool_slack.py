"""Chat report of the benchmark tool and our chat/storage layer, against a server on 127.0.0.1."""
import datetime
import json
import os
import threading
import urllib.parse
from argparse import Namespace
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

PLATFORM = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "platform")


class ChatServer:
    """Answers chat.postMessage like the chat service; records every request."""

    def __init__(self):
        self.requests = []
        self.answer = {"ok": True, "ts": "1.0"}
        self.status = 200
        outer = self

        class Handler(BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers["Content-Length"]))
                outer.requests.append((self.path, dict(self.headers), json.loads(body)))
                data = json.dumps(outer.answer).encode()
                self.send_response(outer.status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        self.httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.httpd.server_address[1]}/api"
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


@pytest.fixture
def chat(monkeypatch):
    monkeypatch.syspath_prepend(PLATFORM)
    server = ChatServer()
    monkeypatch.setenv("SLACK_BOT_TOKEN", "xoxb-test")
    monkeypatch.setenv("SLACK_API_BASE_URL", server.url)
    monkeypatch.setenv("AWS_ACCESS_KEY_ID", "AKIDEXAMPLE")
    monkeypatch.setenv("AWS_SECRET_ACCESS_KEY", "secret")
    monkeypatch.setenv("AWS_REGION", "eu-west-1")
    monkeypatch.delenv("AWS_SESSION_TOKEN", raising=False)
    monkeypatch.delenv("AWS_ENDPOINT_URL_S3", raising=False)
    yield server
    server.close()


def regression_json(tmp_path, failed=("Batch Inf Time",), table="+---+\n| x |\n+---+",
                    metrics=("Batch Inf Time", "Throughput", "Sample Inf Time")):
    path = tmp_path / "regression.json"
    path.write_text(json.dumps({"NewVersion": "3.10", "PreviousVersion": "3.9", "FailedMetrics": list(failed),
                                "AllMetrics": list(metrics), "FailedModelsDF": table}))
    return str(path)


def slacker(path, plots=("/somewhere/run___Batch_Inf_Time.html",), channel=None):
    from tests.ostrel_tool.ostrel_tool_slacker import ToolSlacker
    return ToolSlacker(Namespace(channel=channel, plot_paths=list(plots), regression_json=path))


def test_report_posts_eleven_blocks(chat, tmp_path):
    plots = ["/a/run___Batch_Inf_Time.html", "/b/run___Throughput.html", "/c/other.html",
             "/d/run___Batch_Inf_Time.html"]
    slacker(regression_json(tmp_path), plots).execute()
    (path, headers, body), = chat.requests
    assert path == "/api/chat.postMessage"
    assert headers["Authorization"] == "Bearer xoxb-test"
    assert body["channel"] == "ostrel_regression_results"
    blocks = body["blocks"]
    assert len(blocks) == 11
    assert [b["type"] for b in blocks] == ["divider", "header"] + ["divider", "section"] * 4 + ["divider"]
    assert blocks[1] == {"type": "header",
                         "text": {"type": "plain_text", "text": "Ostrel Regression Results", "emoji": True}}
    texts = [b["text"]["text"] for b in blocks[3::2][:4]]
    assert texts[0].startswith(":robot_face:  *Versions and CI*\n\n\t - New:\t\t\t 3.10\n\n\t - Previous:  \t3.9"
                               "\n\n\t - Pipelines: \t <")
    assert texts[1] == (":robot_face:  *Metrics*\n\n\n\t - Batch Inf Time:\t:x:\n\n"
                        "\t - Throughput:\t:white_check_mark:\n\n\t - Sample Inf Time:\t:white_check_mark:")
    assert texts[2] == ":robot_face:  *Failures*\n\n +---+\n| x |\n+---+"
    lines = texts[3].split("\n\n")
    assert lines[0] == ":robot_face:  *Interactive Plots*"
    links = [line[len("\t:chart_with_upwards_trend: <"):-1].rsplit("|", 1) for line in lines[1:]]
    assert [label for _, label in links] == ["Batch Inf Time", "Throughput", "Plot URL", "Batch Inf Time"]
    url = urllib.parse.urlsplit(links[0][0])
    assert url.path == "/Development/Plots/run___Batch_Inf_Time.html"
    query = urllib.parse.parse_qs(url.query)
    assert query["X-Amz-Expires"] == ["43200"] and "X-Amz-Signature" in query
    assert urllib.parse.urlsplit(links[3][0]).path == url.path


@pytest.mark.parametrize("failed, table, text", [
    ((), "+--+", "\t - None\t:mechanical_arm:"),
    (("Throughput",), None, "\t - Could not find failures"),
])
def test_failure_section_variants(chat, tmp_path, failed, table, text):
    slacker(regression_json(tmp_path, failed, table), channel="alerts").execute()
    body = chat.requests[0][2]
    assert body["channel"] == "alerts"
    assert body["blocks"][7]["text"]["text"] == ":robot_face:  *Failures*\n\n" + text


def test_oversized_section_is_truncated_not_refused(chat, tmp_path):
    slacker(regression_json(tmp_path, table="x" * 10000)).execute()
    text = chat.requests[0][2]["blocks"][7]["text"]["text"]
    assert len(text) == 3000 and text.endswith("... (truncated)")


def test_errors(chat, tmp_path):
    from tamsor_infra.data_connection.slack_manager import SlackError
    with pytest.raises(FileNotFoundError, match="Could not find regression JSON!"):
        slacker(str(tmp_path / "missing.json"))
    chat.answer = {"ok": False, "error": "channel_not_found"}
    with pytest.raises(SlackError, match="channel_not_found"):
        slacker(regression_json(tmp_path)).execute()
    broken = tmp_path / "broken.json"
    broken.write_text(json.dumps({"NewVersion": "1"}))
    with pytest.raises(KeyError):
        slacker(str(broken)).execute()
    assert len(chat.requests) == 1  # nothing sent for the broken JSON


def test_missing_credentials_fail_clearly(chat, monkeypatch, tmp_path):
    monkeypatch.delenv("SLACK_BOT_TOKEN")
    with pytest.raises(RuntimeError, match="SLACK_BOT_TOKEN"):
        slacker(regression_json(tmp_path))


def test_presigned_address_matches_the_published_example(monkeypatch):
    monkeypatch.syspath_prepend(PLATFORM)
    from tamsor_infra.data_connection.s3_connector import presign_get
    url = presign_get("examplebucket", "test.txt", 86400, access_key="AKIAIOSFODNN7EXAMPLE",
                      secret_key="wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", region="us-east-1",
                      now=datetime.datetime(2013, 5, 24, tzinfo=datetime.timezone.utc))
    assert url.startswith("https://examplebucket.s3.amazonaws.com/test.txt?X-Amz-Algorithm=AWS4-HMAC-SHA256"
                          "&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%2Faws4_request")
    assert url.endswith("&X-Amz-Signature=aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404")
    for bad in (0, 604801, 1.5, True):
        with pytest.raises(ValueError):
            presign_get("b", "k", bad, access_key="a", secret_key="s", region="us-east-1")
    own = presign_get("b", "a dir/k+1.html", 60, access_key="a", secret_key="s", region="us-east-1",
                      endpoint="http://127.0.0.1:9000")
    assert own.startswith("http://127.0.0.1:9000/b/a%20dir/k%2B1.html?")
