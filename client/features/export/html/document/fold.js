(function () {
  "use strict";
  function setFolded(item, collapsed) {
    item.classList.toggle("ed-collapsed", collapsed);
    for (var i = 0; i < item.children.length; i++) {
      var child = item.children[i];
      if (child.classList.contains("ed-fold")) {
        child.setAttribute("aria-expanded", collapsed ? "false" : "true");
      } else if (child.tagName === "UL") {
        if (collapsed) child.setAttribute("hidden", "until-found");
        else child.removeAttribute("hidden");
      }
    }
  }
  var rows = document.querySelectorAll("li.ed-has-fold");
  for (var i = 0; i < rows.length; i++) {
    setFolded(rows[i], rows[i].classList.contains("ed-collapsed"));
  }
  document.addEventListener("click", function (event) {
    var target = event.target;
    var button = target && target.closest ? target.closest(".ed-fold") : null;
    var item = button ? button.parentElement : null;
    if (item) setFolded(item, !item.classList.contains("ed-collapsed"));
  });
  var opened = [];
  window.addEventListener("beforeprint", function () {
    opened = Array.prototype.slice.call(document.querySelectorAll("li.ed-collapsed"));
    for (var i = 0; i < opened.length; i++) setFolded(opened[i], false);
  });
  window.addEventListener("afterprint", function () {
    for (var i = 0; i < opened.length; i++) setFolded(opened[i], true);
    opened = [];
  });
})();
