# Draws P(product of m dice >= t) against t on log-log axes with tarvolo and base graphics, a whole tail curve per call.
library(tarvolo)

# Eight thresholds a decade; one call sums them all, a walk each on the same threads.
thresholds <- 10^(0:56 / 8)
curves <- sapply(c(3, 6, 9), function(m) {
    dice <- level_table(rep(list(1:6), m), rep(list(rep(1 / 6, 6)), m))
    prodsum(dice, thresholds, method = "walk", comparison = "single")
})
colnames(curves) <- paste(c(3, 6, 9), "dice")

file <- tempfile(fileext = ".png")
png(file, width = 650, height = 450, type = "cairo")
# Log axes have no room for 0, beyond the largest product 6^m.
matplot(thresholds, replace(curves, curves == 0, NA), type = "o", pch = 20, lty = 1, log = "xy",
        xlab = "threshold t", ylab = "P(product of the dice >= t)", main = "Tails of products of fair dice")
legend("bottomleft", legend = colnames(curves), col = 1:3, lty = 1, pch = 20)
invisible(dev.off())

at_decades <- curves[seq(1, 57, by = 8), ]
rownames(at_decades) <- paste0("t = 1e", 0:7)
print(signif(at_decades, 4))
unlink(file)
