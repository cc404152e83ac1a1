"""Opens one page in headless chromium (run in the peers' namespace) and prints what the
page shows as JSON: its title and text, whether its style sheet applied and its images
loaded whole. A screenshot goes to the given file.

    python3 browse.py URL SCREENSHOT
"""
import json
import sys
import tempfile

from selenium import webdriver
from selenium.webdriver.chrome.service import Service


def main(url, shot):
    opts = webdriver.ChromeOptions()
    opts.binary_location = "/usr/bin/chromium"
    for a in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
              "--no-first-run", "--window-size=800,600",
              "--user-data-dir=" + tempfile.mkdtemp(prefix="qorb-chromium-")):
        opts.add_argument(a)
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=opts)
    try:
        driver.set_page_load_timeout(40)
        driver.get(url)
        shown = driver.execute_script("""
            const imgs = Array.from(document.images);
            return {
              title: document.title,
              text: document.body ? document.body.innerText : "",
              bodyColor: document.body ? getComputedStyle(document.body).color : "",
              sheets: document.styleSheets.length,
              images: imgs.map(i => ({src: i.src, complete: i.complete, width: i.naturalWidth,
                                      height: i.naturalHeight})),
            };""")
        driver.save_screenshot(shot)
        print(json.dumps(shown))
    finally:
        driver.quit()


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
