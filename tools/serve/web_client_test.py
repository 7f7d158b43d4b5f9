"""The web client in a real browser: Debian's Chromium, headless, driven through chromium-driver
by Debian's python3-selenium, against parvolin-serve on a free loopback port in front of a fresh
SQLite demo database with a clerk and a reader made by the host's user commands.

    web_client_test.py BIN_DIR REGISTRY WEB_ROOT SCREENSHOT_DIR

Every page that is photographed is also checked with axe-core's accessibility rules: no
violation of serious or critical impact may be found.

Settings: PARVOLIN_CHROMIUM and PARVOLIN_CHROMEDRIVER name the browser and its driver when
they are not on PATH as chromium and chromedriver; PARVOLIN_AXE names axe.min.js
(scripts/install-deps.sh installs it from npm).

The figures of the long-template test (how long opening and growing a long template took) are
printed on stderr, not asserted: a test never depends on how fast the machine is.
"""
import json
import os
import queue
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest
import urllib.error
import urllib.request

from selenium import webdriver
from selenium.common.exceptions import TimeoutException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support import expected_conditions as EC
from selenium.webdriver.support.select import Select
from selenium.webdriver.support.ui import WebDriverWait

BIN_DIR, REGISTRY, WEB_ROOT, SHOTS = sys.argv[1:5]
del sys.argv[1:5]
AXE_FILE = os.environ.get("PARVOLIN_AXE", "")
if not os.path.isfile(AXE_FILE):
    raise RuntimeError(f"no axe-core at PARVOLIN_AXE ({AXE_FILE!r}): scripts/install-deps.sh "
                       "installs it")
with open(AXE_FILE, encoding="utf-8") as axe_file:
    AXE = axe_file.read()

CLERK = ("clerk", "clerk password 1")
READER = ("reader", "reader password 1")
EXPENSE_CLASS = 3  # of the demo set; its template E001 "Travel expense" is FID 4


def program(name, setting):
    found = os.environ.get(setting) or shutil.which(name)
    if not found:
        raise RuntimeError(f"{name} is not on PATH and {setting} is not set: "
                           "scripts/install-deps.sh installs it")
    return found


class Host:
    """parvolin-serve on a free loopback port, with the demo set and two users."""

    def __init__(self, folder):
        self.connect = f"Provider=SQLite;Data Source={folder}/web.db"
        env = dict(os.environ, PARVOLIN_REGISTRY=REGISTRY)
        serve = os.path.join(BIN_DIR, "parvolin-serve")
        subprocess.run([os.path.join(BIN_DIR, "parvolin"), "init", "--demo", self.connect],
                       env=env, check=True, capture_output=True)
        for (name, password), user_id, role in ((CLERK, 7, "clerk"), (READER, 8, "reader")):
            subprocess.run([serve, "--connect", self.connect, "user", "add", name,
                            "--user-id", str(user_id), "--role", role],
                           input=password + "\n", text=True, env=env, check=True,
                           capture_output=True)
        self.process = subprocess.Popen(
            [serve, "--connect", self.connect, "--port", "0", "--web-root", WEB_ROOT,
             "--login-max-failures", "50"],
            env=env, stderr=subprocess.PIPE, stdout=subprocess.DEVNULL, text=True)
        self.log = []
        ports = queue.Queue()

        def read_log():
            for line in self.process.stderr:
                self.log.append(line)
                match = re.search(r'"event": "listening", "port": (\d+)', line)
                if match:
                    ports.put(int(match.group(1)))
            ports.put(None)

        threading.Thread(target=read_log, daemon=True).start()
        port = ports.get(timeout=30)
        if port is None:
            raise RuntimeError("parvolin-serve did not start:\n" + "".join(self.log))
        self.url = f"http://127.0.0.1:{port}"

    def post(self, path, body, token=None):
        """(status, JSON answer) of a POST to the API."""
        request = urllib.request.Request(self.url + path, data=json.dumps(body).encode(),
                                         headers={"Content-Type": "application/json"})
        if token:
            request.add_header("Authorization", "Bearer " + token)
        try:
            with urllib.request.urlopen(request, timeout=30) as response:
                text = response.read().decode()
                return response.status, json.loads(text) if text else None
        except urllib.error.HTTPError as error:
            text = error.read().decode()
            return error.code, json.loads(text) if text else None

    def token(self, user):
        status, answer = self.post("/api/v1/login", {"name": user[0], "password": user[1]})
        assert status == 200, answer
        return answer["token"]

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=30)


def browser():
    options = webdriver.ChromeOptions()
    options.binary_location = program("chromium", "PARVOLIN_CHROMIUM")
    profile = tempfile.mkdtemp(prefix="parvolin-chromium-")
    for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--disable-dev-shm-usage", "--window-size=1280,800",
                 f"--user-data-dir={profile}"):
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    driver = webdriver.Chrome(service=Service(program("chromedriver", "PARVOLIN_CHROMEDRIVER")),
                              options=options)
    driver.profile_folder = profile
    return driver


# The modules a module imports: its static imports and re-exports (each a statement of its own
# line, as the client writes them) and its dynamic imports.
IMPORT = re.compile(r"""^(?:import|export)\s[^'";]*?\bfrom\s*(['"])(.+?)\1"""
                    r"""|^import\s*(['"])(.+?)\3|\bimport\s*\(\s*(['"])(.+?)\5""", re.M)


def module_imports(path):
    with open(path, encoding="utf-8") as source:
        found = [m.group(2) or m.group(4) or m.group(6) for m in IMPORT.finditer(source.read())]
    return [os.path.normpath(os.path.join(os.path.dirname(path), name)) for name in found]


class ModuleGraphTest(unittest.TestCase):
    """The modules' imports run one way, from the page's entry module down: a cycle makes a
    module's code run before what it imports is set up, which shows only in some orders."""

    def test_the_imports_have_no_cycle(self):
        with open(os.path.join(WEB_ROOT, "index.html"), encoding="utf-8") as page:
            entries = re.findall(r'<script type="module" src="([^"]+)"', page.read())
        self.assertTrue(entries, "index.html names no module")
        done = set()

        def visit(path, trail):
            if path in trail:
                cycle = trail[trail.index(path):] + [path]
                self.fail("the imports run in a cycle: " + " -> ".join(
                    os.path.relpath(p, WEB_ROOT) for p in cycle))
            if path in done:
                return
            self.assertTrue(os.path.isfile(path), f"{os.path.relpath(trail[-1], WEB_ROOT)} "
                            f"imports {os.path.relpath(path, WEB_ROOT)}, which is not there")
            for imported in module_imports(path):
                visit(imported, trail + [path])
            done.add(path)

        for entry in entries:
            visit(os.path.normpath(os.path.join(WEB_ROOT, entry)), [WEB_ROOT + "/index.html"])
        self.assertGreater(len(done), len(entries), "no import was found")


class WebClientTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        os.makedirs(SHOTS, exist_ok=True)
        cls.folder = tempfile.mkdtemp(prefix="parvolin-web-")
        cls.host = Host(cls.folder)
        cls.driver = browser()
        cls.driver.set_window_size(1280, 800)
        cls.driver.set_script_timeout(60)

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        cls.host.stop()
        shutil.rmtree(cls.driver.profile_folder, ignore_errors=True)
        shutil.rmtree(cls.folder, ignore_errors=True)

    def setUp(self):
        self.driver.set_window_size(1280, 800)

    # ---- helpers ----
    def wait(self, condition, timeout=10):
        try:
            return WebDriverWait(self.driver, timeout).until(condition)
        except TimeoutException:
            console = [entry["message"] for entry in self.driver.get_log("browser")]
            raise TimeoutException(f"at {self.driver.current_url}; the console said {console}")

    def find(self, css):
        return self.wait(EC.presence_of_element_located((By.CSS_SELECTOR, css)))

    def all(self, css):
        return self.driver.find_elements(By.CSS_SELECTOR, css)

    def text_in(self, css, text):
        try:
            self.wait(EC.text_to_be_present_in_element((By.CSS_SELECTOR, css), text))
        except TimeoutException:
            found = [e.text for e in self.all(css)]
            self.fail(f"{css} never showed {text!r}; it shows {found}")

    def shot(self, name):
        self.driver.save_screenshot(os.path.join(SHOTS, name + ".png"))
        self.check_accessibility(name)

    def check_accessibility(self, page):
        found = self.driver.execute_async_script(AXE + """
            const done = arguments[arguments.length - 1];
            axe.run(document, { resultTypes: ['violations'] }).then(
              (result) => done(result.violations
                .filter((v) => v.impact === 'serious' || v.impact === 'critical')
                .map((v) => `${v.impact} ${v.id}: ${v.help} at ` +
                            v.nodes.slice(0, 5).map((n) => n.target.join(' ')).join(', '))),
              (error) => done([`axe-core did not run: ${error}`]));""")
        self.assertEqual(found, [], f"accessibility of the page '{page}'")

    def open(self, hash_path):
        self.driver.get(self.host.url + "/#" + hash_path)

    def sign_in(self, user, screenshot=None):
        self.driver.get(self.host.url + "/")
        self.driver.execute_script("sessionStorage.clear()")
        self.driver.get(self.host.url + "/")
        self.find("#login-name").send_keys(user[0])
        if screenshot:
            self.shot(screenshot)
        self.find("#login-password").send_keys(user[1], Keys.ENTER)
        self.find("#classes")

    def open_template_page(self, class_id, fid):
        self.open(f"/template/{class_id}/{fid}")
        self.find("#entries tbody tr")

    def cell(self, row, column):
        return self.find(f'#entries [data-row="{row}"][data-col="{column}"]')

    def set_line(self, row, explanation, account, dc, amount):
        self.cell(row, "explanation").send_keys(explanation)
        Select(self.cell(row, "account")).select_by_visible_text(account)
        Select(self.cell(row, "dc")).select_by_visible_text(dc)
        self.cell(row, "amount").send_keys(amount)

    def line_values(self):
        values = []
        for row in range(len(self.all("#entries tbody tr"))):
            values.append((
                self.cell(row, "explanation").get_attribute("value"),
                Select(self.cell(row, "account")).first_selected_option.text,
                Select(self.cell(row, "dc")).first_selected_option.text,
                self.cell(row, "amount").get_attribute("value"),
                Select(self.cell(row, "currency")).first_selected_option.text,
            ))
        return values

    def item_class_of(self, row):
        select = self.cell(row, "itemclass")
        self.wait(lambda d: select.find_elements(By.CSS_SELECTOR, "option")
                  and select.find_elements(By.CSS_SELECTOR, "option")[0].text != "…")
        return Select(select).first_selected_option.text

    def saved_id(self):
        self.wait(lambda d: re.search(rf"#/template/{EXPENSE_CLASS}/\d+$", d.current_url))
        self.find("#delete")
        return int(self.driver.current_url.rsplit("/", 1)[1])

    def clear(self, element):
        element.send_keys(Keys.CONTROL, "a")
        element.send_keys(Keys.DELETE)

    # ---- the clerk's round ----
    def test_1_clerk_keeps_a_template(self):
        self.sign_in(CLERK, screenshot="sign-in")
        self.text_in("#classes", "Expense vouchers")
        self.shot("classes")
        self.driver.find_element(By.LINK_TEXT, "Expense vouchers").click()
        self.text_in("#templates", "Travel expense")
        search = self.find("#search")
        search.send_keys("nothing like this")
        self.text_in("#templates", "No template matches.")
        self.clear(search)
        search.send_keys("travel")
        self.text_in("#templates", "E001")
        self.shot("templates")

        self.find("#new-template").click()
        self.find("#tpl-number").send_keys("E100")
        self.find("#tpl-name").send_keys("Office supplies")
        Select(self.find("#tpl-voucher")).select_by_visible_text("03 Journal")
        self.set_line(0, "Paper and toner", "6601 Selling expenses", "Debit", "120.50")
        self.text_in('#entries [data-row="0"][data-col="itemclass"]', "03 Departments")
        Select(self.cell(0, "itemclass")).select_by_visible_text("03 Departments")
        self.find("#add-line").click()
        self.set_line(1, "Input tax", "2221 Sales tax payable", "Debit", "120.5 *")
        self.text_in(f"#entries tr:nth-child(2) .exp-mark", "Not a valid expression")
        self.assertEqual(self.cell(1, "amount").get_attribute("aria-invalid"), "true")
        self.shot("expression-invalid")
        amount = self.cell(1, "amount")
        amount.send_keys(" 0.2")
        self.text_in(f"#entries tr:nth-child(2) .exp-mark", "Valid expression")
        # Enter on the last line adds one and lands in the same column.
        amount.send_keys(Keys.ENTER)
        self.assertEqual(self.driver.switch_to.active_element.get_attribute("data-row"), "2")
        self.set_line(2, "Paid from the bank", "1002 Bank", "Credit", "144.60")
        self.shot("template-new")
        self.find("#save").click()
        fid = self.saved_id()

        self.driver.refresh()
        self.find("#entries tbody tr")
        self.assertEqual(self.find("#tpl-number").get_attribute("value"), "E100")
        self.assertEqual(self.find("#tpl-name").get_attribute("value"), "Office supplies")
        self.assertEqual(self.find("#tpl-voucher").get_attribute("value"), "3")
        self.assertEqual(Select(self.find("#tpl-voucher")).first_selected_option.text, "03 Journal")
        self.assertEqual(self.find("#tpl-biller-now").text, "Biller now: you (clerk)")
        self.assertRegex(self.find("#tpl-date").text, r"^\d{4}-\d\d-\d\d$")
        self.assertEqual(self.line_values(), [
            ("Paper and toner", "6601 Selling expenses", "Debit", "120.5", "USD"),
            ("Input tax", "2221 Sales tax payable", "Debit", "120.5 * 0.2", "USD"),
            ("Paid from the bank", "1002 Bank", "Credit", "144.6", "USD"),
        ])
        self.assertEqual(self.item_class_of(0), "03 Departments")
        self.text_in(f"#entries tr:nth-child(2) .exp-mark", "Valid expression")
        self.shot("template-saved")

        # The item class went through SaveItemClass: GetAdds of the first entry holds it.
        token = self.host.token(CLERK)
        _, entries = self.host.post("/api/v1/GetTlpEntrysData", {"lClassID": fid}, token)
        first = next(r for r in entries["result"]["rows"] if r[2] == 1)
        _, adds = self.host.post("/api/v1/GetAdds", {"lngFID": first[0]}, token)
        self.assertEqual(adds["result"]["rows"][0][1], 3)

        # A line removed, saved again.
        self.find('#entries tr:nth-child(2) [data-action="remove"]').click()
        self.assertEqual(len(self.all("#entries tbody tr")), 2)
        self.find("#save").click()
        self.wait(EC.text_to_be_present_in_element((By.ID, "status"), "saved"))
        self.driver.refresh()
        self.find("#entries tbody tr")
        self.assertEqual([v[0] for v in self.line_values()], ["Paper and toner", "Paid from the bank"])

        # A number clash: the component's message beside the number, nothing typed lost.
        number = self.find("#tpl-number")
        self.clear(number)
        number.send_keys("E001")
        self.cell(0, "explanation").send_keys(" (A4)")
        self.find("#save").click()
        self.text_in("#number-error", "is already used")
        self.assertEqual(self.find("#tpl-number").get_attribute("value"), "E001")
        self.assertEqual(self.find("#tpl-number").get_attribute("aria-invalid"), "true")
        self.assertEqual(self.cell(0, "explanation").get_attribute("value"), "Paper and toner (A4)")
        self.assertEqual(len(self.all("#entries tbody tr")), 2)
        self.shot("number-clash")

        # Saved as a new template under a free number: a copy with entries of its own.
        self.clear(number)
        number.send_keys("E101")
        # The name is the original's: the component refuses it beside the name.
        self.find("#save-as-new").click()
        self.text_in("#name-error", "is already used")
        self.find("#tpl-name").send_keys(" (copy)")
        self.find("#save-as-new").click()
        self.wait(lambda d: not d.current_url.endswith(f"/{fid}"))
        copy = self.saved_id()
        self.assertNotEqual(copy, fid)
        self.assertEqual(self.find("#tpl-number").get_attribute("value"), "E101")
        self.assertEqual(self.find("#tpl-name").get_attribute("value"), "Office supplies (copy)")
        self.assertEqual(self.item_class_of(0), "03 Departments")
        _, copied = self.host.post("/api/v1/GetTlpEntrysData", {"lClassID": copy}, token)
        _, original = self.host.post("/api/v1/GetTlpEntrysData", {"lClassID": fid}, token)
        self.assertEqual(len(copied["result"]["rows"]), 2)
        self.assertFalse({r[0] for r in copied["result"]["rows"]} & {r[0] for r in original["result"]["rows"]})

        # The copy deleted, after saying no once.
        self.find("#delete").click()
        self.find("#confirm[open]")
        self.find("#confirm button[value=cancel]").click()
        self.assertTrue(self.driver.current_url.endswith(f"/{copy}"))
        self.find("#delete").click()
        self.shot("delete-confirm")
        self.find("#confirm-ok").click()
        self.wait(lambda d: d.current_url.endswith(f"#/class/{EXPENSE_CLASS}"))
        self.text_in("#templates", "Office supplies")
        self.assertNotIn("E101", self.find("#templates").text)
        _, heads = self.host.post("/api/v1/GetTplData", {"lClassID": EXPENSE_CLASS}, token)
        self.assertNotIn(copy, [r[0] for r in heads["result"]["rows"]])
        self.assertIn(fid, [r[0] for r in heads["result"]["rows"]])
        _, gone = self.host.post("/api/v1/GetTlpEntrysData", {"lClassID": copy}, token)
        self.assertEqual(gone["result"]["rows"], [])

    def test_2_keyboard_moves_and_reorders_lines(self):
        self.sign_in(CLERK)
        self.open_template_page(1, 1)  # "Cash sale": three lines
        first = self.cell(0, "explanation")
        first.click()
        first.send_keys(Keys.ARROW_DOWN)
        self.assertEqual(self.driver.switch_to.active_element.get_attribute("data-row"), "1")
        self.driver.switch_to.active_element.send_keys(Keys.SHIFT, Keys.ENTER)
        self.assertEqual(self.driver.switch_to.active_element.get_attribute("data-row"), "0")
        before = [v[0] for v in self.line_values()]
        self.find('#entries tr:nth-child(1) [data-action="down"]').click()
        self.assertEqual([v[0] for v in self.line_values()], [before[1], before[0], before[2]])
        # Focus follows the moved line.
        self.assertEqual(self.driver.switch_to.active_element.get_attribute("data-action"), "down")
        labels = [e.get_attribute("aria-label") for e in self.all("#entries [data-row='0']")]
        self.assertIn("Line 1 account", labels)
        # Leaving with the change unsaved asks first; staying keeps it.
        moved = [v[0] for v in self.line_values()]
        self.driver.find_element(By.LINK_TEXT, "Sales vouchers").click()
        self.find("#confirm[open]")
        self.find("#confirm button[value=cancel]").click()
        self.wait(lambda d: d.current_url.endswith("#/template/1/1"))
        self.assertEqual([v[0] for v in self.line_values()], moved)
        self.driver.find_element(By.LINK_TEXT, "Sales vouchers").click()
        self.find("#confirm[open]")
        self.find("#confirm-ok").click()
        self.text_in("#templates", "Cash sale")

    def test_3_filter_options(self):
        self.sign_in(CLERK)
        self.open("/options")
        box = self.find("#filter-1")
        self.text_in("#filter-mark-1", "Valid filter")
        self.clear(box)
        box.send_keys("FItemClassID = = 1")
        self.text_in("#filter-mark-1", "Not a valid filter")
        self.clear(box)
        box.send_keys("FItemClassID = 2")
        self.text_in("#filter-mark-1", "Valid filter")
        self.find("#filter-save-1").click()
        self.wait(EC.text_to_be_present_in_element((By.ID, "status"), "saved"))
        self.shot("options")
        self.driver.refresh()
        self.assertEqual(self.find("#filter-1").get_attribute("value"), "FItemClassID = 2")

    def test_4_an_ended_session_asks_to_sign_in_again_and_keeps_the_edit(self):
        self.sign_in(CLERK)
        self.open_template_page(EXPENSE_CLASS, 4)
        name = self.find("#tpl-name")
        self.clear(name)
        name.send_keys("Travel expense (domestic)")
        token = self.driver.execute_script("return sessionStorage.getItem('parvolin.session')")
        self.assertEqual(self.host.post("/api/v1/logout", {}, token)[0], 204)
        self.find("#save").click()
        self.find("#relogin[open]")
        self.shot("session-ended")
        self.find("#relogin input[name=password]").send_keys(CLERK[1], Keys.ENTER)
        self.wait(EC.text_to_be_present_in_element((By.ID, "status"), "saved"))
        self.driver.refresh()
        self.assertEqual(self.find("#tpl-name").get_attribute("value"), "Travel expense (domestic)")
        # Opening the pages on an ended session shows the sign-in page itself.
        token = self.driver.execute_script("return sessionStorage.getItem('parvolin.session')")
        self.assertEqual(self.host.post("/api/v1/logout", {}, token)[0], 204)
        self.driver.refresh()
        self.find("#login-name")
        self.assertFalse(self.find("#relogin").get_attribute("open"))

    def test_5_narrow_screen(self):
        self.sign_in(CLERK)
        self.driver.set_window_size(390, 844)
        self.open_template_page(1, 2)
        width = self.driver.execute_script("return document.documentElement.scrollWidth")
        inner = self.driver.execute_script("return window.innerWidth")
        self.assertLessEqual(width, inner, "the page scrolls sideways on a narrow screen")
        self.shot("template-narrow")
        self.driver.execute_script("document.getElementById('entries').scrollIntoView()")
        self.shot("template-narrow-entries")
        self.open(f"/class/{EXPENSE_CLASS}")
        self.find("#templates")
        self.shot("templates-narrow")

    # ---- the reader ----
    def test_6_reader_sees_everything_and_changes_nothing(self):
        self.sign_in(READER)
        self.find("#readonly-banner:not([hidden])")
        self.open(f"/class/{EXPENSE_CLASS}")
        self.text_in("#templates", "E001")
        self.assertEqual(self.find("#new-template").get_attribute("aria-disabled"), "true")
        self.open_template_page(EXPENSE_CLASS, 4)
        self.assertEqual(self.find("#tpl-number").get_attribute("value"), "E001")
        self.assertEqual(self.item_class_of(0), "04 Employees")
        controls = self.all(".editor input, .editor select, .editor textarea, .editor button, "
                            ".page-head button")
        self.assertGreater(len(controls), 20)
        enabled = [c.get_attribute("id") or c.get_attribute("aria-label") for c in controls
                   if c.is_enabled() and c.get_attribute("type") != "submit"]
        self.assertEqual(enabled, [])
        # Disabled buttons look it: grey, not the colours of a button that can be pressed.
        remove = self.find('#entries tr:nth-child(1) [data-action="remove"]')
        self.assertEqual(remove.value_of_css_property("background-color"), "rgba(236, 239, 243, 1)")
        self.assertEqual(remove.value_of_css_property("cursor"), "not-allowed")
        self.shot("template-reader")
        self.open("/options")
        self.find("#filter-1")
        self.assertFalse(any(e.is_enabled() for e in self.all("#options textarea, #options button")))

        token = self.host.token(READER)
        writes = {
            "SaveTemplate": {"Datas": {"FID": 4, "FParentID": 3, "FNumber": "E001",
                                       "FName": "x", "FVoucherID": 3, "FBillerID": -1,
                                       "Entry": []}},
            "DelTemplate": {"lFID": 4},
            "UpdateOption": {"sOption": "1=1", "lngFID": 1},
            "SaveItemClass": {"vec": [{"FID": 8, "FItemClassID": 3}]},
        }
        for method, body in writes.items():
            status, answer = self.host.post(f"/api/v1/{method}", body, token)
            self.assertEqual(status, 403, f"{method}: {answer}")
        _, heads = self.host.post("/api/v1/GetTplData", {"lClassID": EXPENSE_CLASS}, token)
        self.assertIn(4, [r[0] for r in heads["result"]["rows"]])

    # ---- the header, large templates and lists, expressions, accessibility ----
    def test_7_enter_in_the_header_never_saves(self):
        self.sign_in(CLERK)
        self.open_template_page(EXPENSE_CLASS, 4)
        for field, text in (("#tpl-number", "E777"), ("#tpl-name", "Retyped")):
            box = self.find(field)
            self.clear(box)
            box.send_keys(text, Keys.ENTER)
        self.assertTrue(self.driver.current_url.endswith(f"#/template/{EXPENSE_CLASS}/4"))
        token = self.host.token(CLERK)
        _, heads = self.host.post("/api/v1/GetTplData", {"lClassID": EXPENSE_CLASS}, token)
        stored = {r[0]: r for r in heads["result"]["rows"]}
        self.assertIn("E001", stored[4])
        self.assertNotIn("E777", [r[2] for r in heads["result"]["rows"]])
        self.assertEqual(self.find("#tpl-number").get_attribute("value"), "E777")

    def test_8_a_long_template_opens_and_grows_quickly(self):
        token = self.host.token(CLERK)
        entries = [{"FID": -1, "FEntryID": i, "FExplanation": f"Line {i}", "FAccountID": 8,
                    "FDC": i % 2, "FAmount": 1.5, "FCurrencyID": 1} for i in range(1, 501)]
        status, answer = self.host.post("/api/v1/SaveTemplate", {"Datas": {
            "FID": -1, "FParentID": 1, "FNumber": "L500", "FName": "Five hundred lines",
            "FVoucherID": 1, "FBillerID": -1, "Entry": entries}}, token)
        self.assertEqual(status, 200, answer)
        fid = answer["result"]
        self.sign_in(CLERK)
        self.open("/classes")
        self.find("#classes")
        opened = self.driver.execute_async_script("""
            const done = arguments[arguments.length - 1];
            const start = performance.now();
            location.hash = arguments[0];
            const poll = () => document.querySelectorAll('#entries tbody tr').length === 500
              ? requestAnimationFrame(() => done(performance.now() - start)) : setTimeout(poll, 5);
            poll();""", f"#/template/1/{fid}")
        added = self.driver.execute_async_script("""
            const done = arguments[arguments.length - 1];
            const start = performance.now();
            document.getElementById('add-line').click();
            requestAnimationFrame(() => done(performance.now() - start));""")
        self.assertEqual(len(self.all("#entries tbody tr")), 501)
        self.assertEqual(self.driver.switch_to.active_element.get_attribute("data-row"), "500")
        # The lines far from the screen were shown as text; scrolled to, they get their controls.
        self.assertEqual(self.cell(500, "currency").get_attribute("value"), "1")
        self.driver.execute_script("document.querySelector('#entries tbody tr:nth-child(250)').scrollIntoView()")
        self.assertEqual(self.cell(249, "explanation").get_attribute("value"), "Line 250")
        print(f"\nfigures: a 500-entry template opened in {opened:.0f} ms; a line added in "
              f"{added:.1f} ms", file=sys.stderr)
        # 10,000 templates more in one class: the list shows them a page at a time.
        import sqlite3
        with sqlite3.connect(self.host.connect.split("Data Source=")[1]) as db:
            db.execute("""WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000)
                          INSERT INTO QXVoucherTpl (FID, FParentID, FNumber, FName, FVoucherID, FBillerID)
                          SELECT 100000 + i, 2, printf('B%05d', i), printf('Bulk %05d', i), 2, 7 FROM n""")
        listed = self.driver.execute_async_script("""
            const done = arguments[arguments.length - 1];
            const start = performance.now();
            location.hash = '#/class/2';
            const poll = () => document.querySelector('#confirm[open]')
              ? (document.getElementById('confirm-ok').click(), setTimeout(poll, 5))
              : /of 10001/.test(document.getElementById('templates-count')?.textContent ?? '')
              ? requestAnimationFrame(() => done(performance.now() - start)) : setTimeout(poll, 5);
            poll();""")
        print(f"figures: a class of 10,001 templates listed in {listed:.0f} ms", file=sys.stderr)
        self.assertEqual(len(self.all("#templates tbody tr")), 100)
        self.find("#page-next").click()
        self.text_in("#templates-count", "101–200 of 10001")
        search = self.find("#search")
        search.send_keys("Bulk 09999")
        self.text_in("#templates-count", "1–1 of 1 (of 10001 in all)")
        self.shot("templates-paged")

    def test_9_expressions_the_database_accepts_and_one_it_refuses(self):
        self.sign_in(CLERK)
        self.open_template_page(1, 1)  # the demo set's "Cash sale": three expressions
        for row in range(3):
            self.text_in(f"#entries tr:nth-child({row + 1}) .exp-mark", "Valid expression")
        self.text_in("#expression-hint", "may name no column")
        # A new line takes the template's currency.
        self.find("#add-line").click()
        self.assertEqual(self.line_values()[3][4], self.line_values()[0][4])
        self.find('#entries tr:nth-child(4) [data-action="remove"]').click()
        amount = self.cell(0, "amount")
        self.clear(amount)
        amount.send_keys("Total * 0.2")
        self.text_in("#entries tr:nth-child(1) .exp-mark", "Not a valid expression")
        self.find("#save").click()
        self.find("#confirm[open]")
        self.text_in("#confirm-text", "Line 1 has an amount expression the database does not accept")
        self.shot("expression-refused-confirm")
        self.find("#confirm button[value=cancel]").click()
        token = self.host.token(CLERK)
        _, rows = self.host.post("/api/v1/GetTlpEntrysData", {"lClassID": 1}, token)
        self.assertNotIn("Total * 0.2", json.dumps(rows))
        # The component's message: its sentence, the full text one click away.
        number = self.find("#tpl-number")
        self.clear(number)
        number.send_keys("S002")
        self.clear(amount)
        amount.send_keys("1000 * 1.19")
        self.text_in("#entries tr:nth-child(1) .exp-mark", "Valid expression")
        self.find("#save").click()
        self.text_in("#number-error", "is already used")
        error = self.find("#number-error")
        full = error.find_element(By.CSS_SELECTOR, "details").get_attribute("textContent")
        sentence = error.get_attribute("textContent").replace(full, "")
        self.assertNotRegex(sentence.strip(), r"^\w+\.\w+:")
        self.assertRegex(full, r"\w+\.\w+: ")
        self.shot("number-clash-message")


if __name__ == "__main__":
    unittest.main(verbosity=2)
