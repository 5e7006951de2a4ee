// Shows the firmware version when the API answers without a login.
fetch("/api/version")
  .then((r) => (r.ok ? r.json() : null))
  .then((v) => {
    if (v && v.data && v.data.version) {
      document.getElementById("version").textContent =
        "Firmware " + v.data.version;
    }
  })
  .catch(() => {});
