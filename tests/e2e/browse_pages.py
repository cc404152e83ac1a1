"""Walks the board's own pages in headless chromium (run in the peers' namespace) as a
person would. A screenshot of every step goes to OUTDIR; what each step showed is
printed as JSON.

    python3 browse_pages.py pages BOARD_URL OUTDIR PASSWORD NEW_ADDRESS GREETING
        sets the web credential, signs in through the sign-in page, changes the board's
        address, deletes a greeting from the greeting list, views the last fault-log entry
    python3 browse_pages.py uploads BOARD_URL OUTDIR FILE...
        uploads each FILE as a greeting of list 2 from the upload page and shows the
        greeting list after
"""
import json
import os
import sys
import tempfile

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions
from selenium.webdriver.support.ui import WebDriverWait


class Walk:
    def __init__(self, base, out):
        opts = webdriver.ChromeOptions()
        opts.binary_location = "/usr/bin/chromium"
        for a in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                  "--no-first-run", "--window-size=900,700",
                  "--user-data-dir=" + tempfile.mkdtemp(prefix="qorb-chromium-")):
            opts.add_argument(a)
        self.driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=opts)
        self.driver.set_page_load_timeout(40)
        self.base = base.rstrip("/")
        self.out = out
        self.steps = []

    def open(self, page):
        self.driver.get("%s/%s" % (self.base, page))

    def wait_title(self, title):
        WebDriverWait(self.driver, 30).until(lambda d: d.title == title)

    def wait_text(self, text):
        WebDriverWait(self.driver, 30).until(lambda d: text in d.find_element(By.TAG_NAME, "body").text)

    def field(self, element_id):
        return self.driver.find_element(By.ID, element_id)

    def submit(self, element_id):
        """Clicks a form's button and waits until the page it was on is gone."""
        page = self.driver.find_element(By.TAG_NAME, "html")
        self.field(element_id).click()
        WebDriverWait(self.driver, 30).until(expected_conditions.staleness_of(page))

    def step(self, name, **extra):
        """Records what the page shows now, with its screenshot."""
        shot = os.path.join(self.out, name + ".png")
        self.driver.save_screenshot(shot)
        shown = {"step": name, "title": self.driver.title,
                 "text": self.driver.find_element(By.TAG_NAME, "body").text, "shot": shot,
                 "styled": self.driver.execute_script(
                     "return getComputedStyle(document.body).backgroundColor")}
        shown.update(extra)
        self.steps.append(shown)

    def close(self):
        self.driver.quit()


def pages(w, password, address, greeting):
    # The credential, set while sign-in is off; the next page asks for it.
    w.open("credential.htm")
    w.wait_title("Web credential")
    w.step("credential_before")
    w.field("newpassword").send_keys(password)
    w.field("confirm").send_keys(password)
    w.submit("save")
    w.wait_title("Sign in")
    w.step("sign_in_page")
    # A wrong password leaves the browser at the sign-in page.
    w.field("password").send_keys("not-" + password)
    w.submit("signin")
    w.wait_title("Sign in")
    w.step("sign_in_refused", url=w.driver.current_url)
    w.field("password").send_keys(password)
    w.submit("signin")
    w.wait_title("QORB voice mail")
    w.step("status")
    # The board's address.
    w.open("network.htm")
    w.wait_title("Network settings")
    w.step("network_before", address=w.field("address").get_attribute("value"),
           mode=w.field("mode").get_attribute("value"))
    w.field("address").clear()
    w.field("address").send_keys(address)
    w.submit("save")
    WebDriverWait(w.driver, 30).until(lambda d: d.find_element(By.ID, "address").get_attribute("value") == address)
    w.step("network_after", address=w.field("address").get_attribute("value"))
    # A greeting deleted from the list (list_number as "2_5").
    w.open("sg_ind_down.htm")
    w.wait_text("[Type #1]")
    listed = [a.text for a in w.driver.find_elements(By.CSS_SELECTOR, "a[href$='.wav']")]
    w.step("greetings_before", listed=listed)
    lst, number = greeting.split("_")
    w.driver.find_element(By.CSS_SELECTOR, "input[name='SGLIST%s'][value='%s']" % (lst, number)).click()
    w.driver.find_element(By.CSS_SELECTOR, "input[value=' Delete ']").click()
    WebDriverWait(w.driver, 10).until(lambda d: d.switch_to.alert)
    alert = w.driver.switch_to.alert
    question = alert.text
    alert.accept()
    WebDriverWait(w.driver, 30).until(
        lambda d: not d.find_elements(By.CSS_SELECTOR, "a[href='%s.wav']" % greeting))
    w.wait_text("[Type #1]")
    listed = [a.get_attribute("href").rsplit("/", 1)[-1]
              for a in w.driver.find_elements(By.CSS_SELECTOR, "a[href$='.wav']")]
    w.step("greetings_after", listed=listed, question=question)
    # The last fault-log entry.
    w.open("log.htm")
    w.wait_title("Fault log")
    w.step("log_before")
    w.field("last").click()
    w.submit("view")
    w.wait_text("index(")
    w.step("log_last", last_checked=w.field("last").is_selected(), log=w.field("log").text)


def uploads(w, *files):
    for path in files:
        w.open("upload.htm")
        w.wait_title("Upload")
        w.driver.find_element(By.CSS_SELECTOR, "#greeting_list option[value='42']").click()
        w.field("greeting").send_keys(path)
        page = w.driver.find_element(By.TAG_NAME, "html")
        w.field("greeting_send").click()
        WebDriverWait(w.driver, 30).until(expected_conditions.staleness_of(page))
        WebDriverWait(w.driver, 30).until(lambda d: d.title != "" or "!!" in d.find_element(By.TAG_NAME, "body").text)
        w.step("upload_" + os.path.basename(path).replace(".", "_"))
    w.open("sg_ind_down.htm")
    w.wait_text("[Type #1]")
    w.step("greetings", listed=[a.get_attribute("href").rsplit("/", 1)[-1]
                                for a in w.driver.find_elements(By.CSS_SELECTOR, "a[href$='.wav']")])


def main(walk, base, out, *args):
    w = Walk(base, out)
    try:
        {"pages": pages, "uploads": uploads}[walk](w, *args)
    finally:
        print(json.dumps(w.steps))
        w.close()


if __name__ == "__main__":
    main(*sys.argv[1:])
