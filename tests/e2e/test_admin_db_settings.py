"""The admin tool refuses a wrong setting of "db add" before it asks for a password."""

import pytest

from test_admin_db import rows, tool  # noqa: F401
from test_dbs import reg_db  # noqa: F401

CASES = [
    (["host"], "expected key=value, got: host"),
    (["port=0"], "invalid port: 0"),
    (["port=65536"], "invalid port: 65536"),
    (["port=22x"], "invalid port: 22x"),
    (["host=127.0.0.1", "colour=blue"],
     "unknown setting: colour (host, port, username, database, type, network)"),
]


@pytest.mark.parametrize("words,message", CASES)
def test_wrong_setting_is_a_usage_error(tool, clean_tables, words, message):  # noqa: F811
    p = tool("db", "add", "shop", *words, input="never-read\n")
    assert p.returncode == 2, p.stderr
    assert p.stderr == f"devops-admin: {message}\n"
    assert p.stdout == ""
    assert rows(clean_tables) == []
