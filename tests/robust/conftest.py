"""Fixtures of the robustness tests: those of the end-to-end tests, loaded under their
own module name so that this directory runs as its own pytest session."""

import importlib.util
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
E2E = os.path.join(os.path.dirname(HERE), "e2e")

_spec = importlib.util.spec_from_file_location("e2e_conftest", os.path.join(E2E, "conftest.py"))
e2e_conftest = importlib.util.module_from_spec(_spec)
sys.modules["e2e_conftest"] = e2e_conftest
_spec.loader.exec_module(e2e_conftest)

from e2e_conftest import (  # noqa: E402,F401
    admin_bin,
    clean_tables,
    db,
    devops_bin,
    env,
    pytest_addoption,
    pytest_collection_modifyitems,
    pytest_configure,
    root_db,
    service,
    start_service,
)
